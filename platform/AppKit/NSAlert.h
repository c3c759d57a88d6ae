#pragma once

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppKit/NSObject.h"

class NSWindow;

// The return code a sheet ends with: the pressed button's.
using NSModalResponse = std::int64_t;
inline constexpr NSModalResponse NSAlertFirstButtonReturn = 1000;
inline constexpr NSModalResponse NSAlertSecondButtonReturn = 1001;
inline constexpr NSModalResponse NSAlertThirdButtonReturn = 1002;

enum class NSAlertStyle : std::int64_t {
  Warning = 0,
  Informational = 1,
  Critical = 2,
};

// A message with buttons, shown as a sheet on a window. It only describes the sheet; the
// window's SheetPresenter draws it and reports the button pressed (see AlertSheet).
//
// Made only through alloc(), since a sheet keeps its alert alive by a shared reference:
//   auto alert = NSAlert::alloc()->init();
//
// Main thread only.
class NSAlert : public NSObject {
 public:
  // Called when the sheet ends, with the modal delegate (still alive), the alert, the pressed
  // button's return code and the context given to beginSheetModalForWindow().
  using DidEndSelector = std::function<void(NSObject& modalDelegate, NSAlert& alert,
                                            NSModalResponse returnCode, void* contextInfo)>;

  static std::shared_ptr<NSAlert> alloc();
  std::shared_ptr<NSAlert> init();

  // Buttons appear in the order they were added; the first ends the sheet with
  // NSAlertFirstButtonReturn, each later one with the next code. Answers the new button's code.
  NSModalResponse addButtonWithTitle(std::string title);
  const std::vector<std::string>& buttonTitles() const { return buttonTitles_; }
  static constexpr NSModalResponse returnCodeForButtonAt(std::size_t index) {
    return NSAlertFirstButtonReturn + static_cast<NSModalResponse>(index);
  }

  void setMessageText(std::string text) { messageText_ = std::move(text); }
  const std::string& messageText() const { return messageText_; }
  void setInformativeText(std::string text) { informativeText_ = std::move(text); }
  const std::string& informativeText() const { return informativeText_; }
  void setAlertStyle(NSAlertStyle style) { alertStyle_ = style; }
  NSAlertStyle alertStyle() const { return alertStyle_; }

  // Shows the alert as a sheet on window through the window's SheetPresenter and returns at once;
  // the sheet holds the alert from now on. When the sheet ends, didEndSelector runs on a later
  // main-loop turn, unless modalDelegate is gone by then (see AlertSheet).
  //
  // A null window, or a window with no presenter, has nobody to answer: the sheet ends at once
  // with AlertSheet::cancelReturnCode(), the first button, so nothing a later button stands for
  // can happen without someone choosing it. The end selector still runs on a later turn.
  void beginSheetModalForWindow(NSWindow* window, std::weak_ptr<NSObject> modalDelegate,
                                DidEndSelector didEndSelector, void* contextInfo);

  // The same with a member function of the delegate's class as the end selector; the delegate,
  // often the caller's shared_from_this() and always a Receiver, is held weakly here too:
  //   alert->beginSheetModalForWindow(window, shared_from_this(), &Controller::alertEnded, nullptr);
  template <class Receiver>
  requires std::derived_from<Receiver, NSObject>
  void beginSheetModalForWindow(NSWindow* window, const std::shared_ptr<NSObject>& modalDelegate,
                                void (Receiver::*didEndSelector)(NSAlert&, NSModalResponse, void*),
                                void* contextInfo) {
    assert(!modalDelegate || dynamic_cast<Receiver*>(modalDelegate.get()));
    beginSheetModalForWindow(
        window, modalDelegate,
        [didEndSelector](NSObject& delegate, NSAlert& alert, NSModalResponse returnCode, void* context) {
          if (auto* receiver = dynamic_cast<Receiver*>(&delegate)) {
            (receiver->*didEndSelector)(alert, returnCode, context);
          }
        },
        contextInfo);
  }

 private:
  NSAlert() = default;

  std::vector<std::string> buttonTitles_;
  std::string messageText_;
  std::string informativeText_;
  NSAlertStyle alertStyle_ = NSAlertStyle::Warning;
};
