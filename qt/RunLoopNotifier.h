#pragma once

#include <QObject>
#include <QSocketNotifier>

// Lets Qt's event loop drive the platform's main run loop: whenever the run loop's descriptor is
// readable (posted work, a watcher's event, a child's exit, a termination signal), the work that
// is ready runs, on the main thread, between Qt's own events.
//
// Main thread only; one per process, made after the application object.
class RunLoopNotifier : public QObject {
 public:
  explicit RunLoopNotifier(QObject* parent = nullptr);

  // Handles Qt's pending events and the run loop's ready work until neither has any left, or
  // until `rounds` rounds have passed (work that keeps posting more must not hold the caller).
  static void drain(int rounds = 1000);

 private:
  QSocketNotifier notifier_;
};
