#pragma once

#include <cstdint>
#include <string>

#include "AppKit/NSControl.h"

using NSControlStateValue = std::int64_t;
inline constexpr NSControlStateValue NSControlStateValueMixed = -1;
inline constexpr NSControlStateValue NSControlStateValueOff = 0;
inline constexpr NSControlStateValue NSControlStateValueOn = 1;

enum class NSButtonType {
  MomentaryPushIn,  // a push button: a click only sends the action
  Switch,           // a check box: a click changes the state, then sends the action
};

// A push button or a check box.
//
// A click on a check box turns it on when it was off and off when it was on, as a two-state box
// does; a box in the mixed state (set from code, never by a click) turns on. The new state is
// shown (observers told) before the action goes out, so the action reads the state the user
// gave. setState() from code accepts any of the three values and sends nothing.
class NSButton : public NSControl {
 public:
  explicit NSButton(NSButtonType type = NSButtonType::MomentaryPushIn) : type_(type) {}

  NSButtonType buttonType() const { return type_; }

  const std::string& title() const { return title_; }
  void setTitle(std::string title);

  NSControlStateValue state() const { return state_; }
  void setState(NSControlStateValue state);

 protected:
  void respondToClick() override;

 private:
  NSButtonType type_;
  std::string title_;
  NSControlStateValue state_ = NSControlStateValueOff;
};
