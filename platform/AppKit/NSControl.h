#pragma once

#include <functional>
#include <memory>
#include <string>

#include "AppKit/NSObject.h"
#include "Foundation/Registration.h"

// What changed in a control, for a front end that mirrors it.
enum class ControlProperty { StringValue, Title, State, Enabled, Hidden, Image };

// The model of one control of a view: what a front end shows and what a click does, with no
// drawing of its own. A front end (the Qt host, a test) mirrors a control through its observers
// and forwards the user's clicks to performClick().
//
// Setting a property from code tells the observers but never sends the action: only a click does
// (what a real control does, and what keeps a controller's set-up from firing its own actions).
// The target is held weakly, as the platform does: a control never keeps its controller alive.
//
// Main thread only.
class NSControl : public NSObject {
 public:
  using Observer = std::function<void(NSControl& control, ControlProperty changed)>;

  NSControl();
  ~NSControl() override;

  // Observers run after the property has changed, in the order they were added; a property set
  // to the value it already has tells nobody. The observer stays for as long as the Registration
  // lasts, which may be dropped from inside a notification (the observer is not called again) and
  // may outlive the control.
  [[nodiscard]] kt::Registration addObserver(Observer observer);

  // The name the view layout gives the control, which is also its outlet's name.
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }

  // What assistive technologies say of the control: its name (empty: its text, where it has
  // one) and what it does. Set by the view layout.
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibilityLabel(std::string label) { accessibilityLabel_ = std::move(label); }
  const std::string& accessibilityHelp() const { return accessibilityHelp_; }
  void setAccessibilityHelp(std::string help) { accessibilityHelp_ = std::move(help); }

  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);

  std::shared_ptr<NSObject> target() const { return target_.lock(); }
  void setTarget(std::weak_ptr<NSObject> target) { target_ = std::move(target); }
  // The selector sent to the target on a click; empty for none.
  const std::string& action() const { return action_; }
  void setAction(std::string selector) { action_ = std::move(selector); }

  // A click as the user makes it: on a hidden or disabled control it does nothing; otherwise the
  // control reacts as its kind does (a check box changes its state first) and then sends its
  // action with itself as the sender.
  void performClick();
  // Sends the action to the target with this control as the sender. Answers whether a living
  // target responded to it.
  bool sendAction();

 protected:
  // The control's own response to a click, before the action goes out.
  virtual void respondToClick() {}
  void didChange(ControlProperty property);

 private:
  std::string identifier_;
  std::string accessibilityLabel_;
  std::string accessibilityHelp_;
  bool hidden_ = false;
  bool enabled_ = true;
  std::weak_ptr<NSObject> target_;
  std::string action_;
  class Observers;
  std::shared_ptr<Observers> observers_;
};
