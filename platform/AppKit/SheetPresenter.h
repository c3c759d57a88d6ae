#pragma once

#include <memory>

class AlertSheet;
class NSWindow;

// A front end's way of showing alert sheets on a window: the Qt host draws them, headless code
// answers them from a script (ScriptedSheetPresenter). A window holds its presenter.
//
// presentSheet() shows the sheet and returns before it is answered. Later, on the main thread,
// the presenter calls sheet->end() once with the return code of the button pressed, or with
// AlertSheet::cancelReturnCode() when the sheet goes away without one (Escape, the window
// closing). The first button is the default (AlertSheet::defaultReturnCode()) and no other is.
// The presenter keeps the sheet for as long as it is shown.
//
// Main thread only.
class SheetPresenter {
 public:
  virtual ~SheetPresenter();
  virtual void presentSheet(NSWindow& window, std::shared_ptr<AlertSheet> sheet) = 0;
};
