#include "RunLoopNotifier.h"

#include <poll.h>

#include <QCoreApplication>

#include "Foundation/RunLoop.h"

namespace {

bool runLoopHasWork() {
  pollfd ready{kt::RunLoop::main().pollDescriptor(), POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN);
}

}  // namespace

RunLoopNotifier::RunLoopNotifier(QObject* parent)
    : QObject(parent), notifier_(kt::RunLoop::main().pollDescriptor(), QSocketNotifier::Read) {
  // The descriptor is level-triggered: work left over keeps it readable, so nothing waits for
  // another wake-up.
  connect(&notifier_, &QSocketNotifier::activated, this, [] { kt::RunLoop::main().dispatchReady(); });
}

void RunLoopNotifier::drain(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    QCoreApplication::processEvents();
    if (!runLoopHasWork()) {
      return;
    }
    kt::RunLoop::main().dispatchReady();
  }
}
