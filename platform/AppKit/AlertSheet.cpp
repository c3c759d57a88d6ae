#include "AppKit/AlertSheet.h"

#include <cassert>

#include "Foundation/RunLoop.h"

AlertSheet::AlertSheet(std::shared_ptr<NSAlert> alert, std::weak_ptr<NSObject> modalDelegate,
                       NSAlert::DidEndSelector didEndSelector, void* contextInfo)
    : alert_(std::move(alert)),
      modalDelegate_(std::move(modalDelegate)),
      didEndSelector_(std::move(didEndSelector)),
      contextInfo_(contextInfo) {}

void AlertSheet::end(NSModalResponse returnCode) {
  assert(kt::RunLoop::isMainThread());
  if (!alert_) {
    return;
  }
  // Everything the end call needs moves into the task: the sheet is closed from here on, and the
  // alert goes when the task has run.
  kt::RunLoop::main().post([alert = std::move(alert_), delegate = std::move(modalDelegate_),
                            didEnd = std::move(didEndSelector_), context = contextInfo_, returnCode] {
    auto receiver = delegate.lock();
    if (receiver && didEnd) {
      didEnd(*receiver, *alert, returnCode, context);
    }
  });
}
