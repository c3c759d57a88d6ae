#pragma once

#include <optional>
#include <string>

#include "HostOptions.h"

class NSWindow;
class PaneWindow;
class QtSheetPresenter;

// Carries out a script's actions on a pane that is set up and shown, each in order: the sheet
// answers are handed to the presenter, the clicks go through the Qt widgets as a user's would
// (the whole road: widget, binding, model, action), the loop runs for the settle time, and then
// the state is dumped and the window saved. Then it leaves the event loop, whatever it was asked
// to do: status 0, or 1 when the screenshot cannot be written. Without automation it does nothing.
//
// Main thread only; it must outlive the event loop it is started in.
class Automation {
 public:
  Automation(const HostOptions& options, const NSWindow& window, PaneWindow& qtWindow,
             QtSheetPresenter& presenter);

  // Why the script cannot be followed (a click on something that is no button), or nothing.
  std::optional<std::string> problem() const;

  // Starts once the event loop runs.
  void start();

 private:
  void clickAll();
  void report();

  const HostOptions& options_;
  const NSWindow& window_;
  PaneWindow& qtWindow_;
  QtSheetPresenter& presenter_;
};
