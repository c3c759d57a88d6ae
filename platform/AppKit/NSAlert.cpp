/*
 * Collects an alert's buttons and hands the alert, wrapped in a sheet, to the window's presenter,
 * or ends the sheet itself when there is none.
 */
#include "AppKit/NSAlert.h"

#include <cassert>

#include "AppKit/AlertSheet.h"
#include "AppKit/NSWindow.h"
#include "AppKit/SheetPresenter.h"
#include "Foundation/RunLoop.h"

std::shared_ptr<NSAlert> NSAlert::alloc() {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<NSAlert>(new NSAlert());
}

std::shared_ptr<NSAlert> NSAlert::init() {
  return std::static_pointer_cast<NSAlert>(shared_from_this());
}

NSModalResponse NSAlert::addButtonWithTitle(std::string title) {
  buttonTitles_.push_back(std::move(title));
  // The code follows from the position: the second button has index 1 and gets 1001.
  return returnCodeForButtonAt(buttonTitles_.size() - 1);
}

void NSAlert::beginSheetModalForWindow(NSWindow* window, std::weak_ptr<NSObject> modalDelegate,
                                       DidEndSelector didEndSelector, void* contextInfo) {
  assert(kt::RunLoop::isMainThread());
  auto sheet = std::make_shared<AlertSheet>(std::static_pointer_cast<NSAlert>(shared_from_this()),
                                            std::move(modalDelegate), std::move(didEndSelector), contextInfo);
  std::shared_ptr<SheetPresenter> presenter = window ? window->sheetPresenter() : nullptr;
  if (!presenter) {
    // end() moves the alert and the callback into a posted task, so this local sheet may be
    // destroyed on return.
    sheet->end(AlertSheet::cancelReturnCode());
    return;
  }
  presenter->presentSheet(*window, std::move(sheet));
}
