#pragma once

#include <memory>

#include "AppKit/NSAlert.h"

// An alert shown as a sheet, from the moment the alert begins it until an answer ends it.
//
// The sheet owns the alert while it is open and holds the modal delegate weakly. end() answers
// it: the first answer wins, later ones do nothing. The end selector never runs inside end() or
// inside the call that began the sheet: it is posted to the main run loop and runs on a later
// turn with the delegate, the alert, the answer's return code and the context. If the delegate
// is gone by then, nothing is called. The alert is released once the end selector has run.
//
// Front ends (a window's SheetPresenter) read the alert to draw the sheet and call end() with the
// return code of the button pressed, or with cancelReturnCode() when the sheet is dismissed any
// other way.
//
// Main thread only. A front end that learns the answer on another thread posts it to the main
// run loop first.
class AlertSheet {
 public:
  // What Return answers: the first button. The destructive choice of a confirmation sheet goes
  // second, so it is never what a stray key press picks.
  static constexpr NSModalResponse defaultReturnCode() { return NSAlertFirstButtonReturn; }
  // What Escape, closing the window or a missing front end answers: the first button as well.
  static constexpr NSModalResponse cancelReturnCode() { return NSAlertFirstButtonReturn; }

  AlertSheet(std::shared_ptr<NSAlert> alert, std::weak_ptr<NSObject> modalDelegate,
             NSAlert::DidEndSelector didEndSelector, void* contextInfo);
  AlertSheet(const AlertSheet&) = delete;
  AlertSheet& operator=(const AlertSheet&) = delete;

  // The alert to draw; null once the sheet has ended.
  const NSAlert* alert() const { return alert_.get(); }
  bool isOpen() const { return alert_ != nullptr; }

  void end(NSModalResponse returnCode);

 private:
  std::shared_ptr<NSAlert> alert_;
  std::weak_ptr<NSObject> modalDelegate_;
  NSAlert::DidEndSelector didEndSelector_;
  void* contextInfo_;
};
