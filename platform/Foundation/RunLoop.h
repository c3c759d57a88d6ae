#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "Registration.h"

namespace kt {

// The main thread's run loop: a queue of posted work plus the file descriptors the main thread
// waits on (a child's pidfd, a signalfd for SIGINT/SIGTERM, anything a component registers).
//
// Threads: post() may be called from any thread; everything else, ending the Registrations it
// hands out included, from the main thread only (the thread whose id is the process id). Posted work runs on
// the main thread, later, in the order it was posted; work posted while the queue is being run waits for the
// next turn.
//
// Timers: scheduleAfter() runs its work once on the main thread when its delay has passed, on
// the turn that finds it due; timers due on the same turn run in the order of their deadlines.
//
// Two ways to drive it: tests and command-line tools call runUntil()/runFor(); a host with its
// own event loop watches pollDescriptor() (readable whenever something is ready) and calls
// dispatchReady() when it is.
//
// The loop is process-wide, created on first use and never destroyed; a forked child starts
// with a fresh loop of its own, and a Registration it inherited from its parent ends nothing.
class RunLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Work the process must finish before it leaves, such as a save waiting for another writer:
  // held while the work lasts. A host that is about to leave runs the loop until
  // hasPendingWork() is false. Main thread only.
  class PendingWork {
   public:
    PendingWork() = default;
    ~PendingWork() { release(); }
    PendingWork(PendingWork&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    PendingWork& operator=(PendingWork&& other) noexcept {
      if (this != &other) {
        release();
        held_ = std::exchange(other.held_, false);
      }
      return *this;
    }
    void release();
    bool isHeld() const { return held_; }

   private:
    friend class RunLoop;
    explicit PendingWork(bool held) : held_(held) {}
    bool held_ = false;
  };

  static RunLoop& main();
  static bool isMainThread();

  // Any thread.
  void post(std::function<void()> task);

  // Calls onReadable on the main thread whenever fd is readable (level-triggered), for as long as
  // the Registration lasts; a handler may end its own registration or others', and one ended
  // during a turn is not called on it again. The loop does not own fd: end the registration
  // before fd is closed.
  [[nodiscard]] Registration watchReadable(int fd, std::function<void()> onReadable);

  // Reaps the child pid when it exits, through a pidfd, and then calls onExit with its wait
  // status. Returns false when the pid cannot be watched (then nobody reaps it here).
  bool watchChild(pid_t pid, std::function<void(int waitStatus)> onExit = {});

  // Routes SIGINT and SIGTERM through a signalfd: they are blocked for the calling thread (and
  // threads it creates afterwards), a thread that was already running passes them on to the main
  // thread, and onSignal runs on the main thread instead. A second call replaces the handler.
  void handleTerminationSignals(std::function<void(int signalNumber)> onSignal);

  // Calls onTimeout once, on the main thread, once `delay` has passed, unless the Registration
  // has ended first. The Registration is active until the work has been taken to run.
  [[nodiscard]] Registration scheduleAfter(std::chrono::milliseconds delay, std::function<void()> onTimeout);

  PendingWork beginPendingWork();
  bool hasPendingWork() const;

  // Runs what is ready, waiting at most `timeout` for something to become ready first.
  void runOnce(std::chrono::milliseconds timeout);
  // Runs the loop until pred() holds or `timeout` has passed; returns pred().
  bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  // Runs the loop for `duration`.
  void runFor(std::chrono::milliseconds duration);

  // For a host's event loop: a descriptor that is readable whenever work is ready.
  int pollDescriptor() const;
  // Runs what is ready now without waiting.
  void dispatchReady() { runOnce(std::chrono::milliseconds(0)); }

  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

 private:
  class Impl;
  RunLoop();
  ~RunLoop();
  std::shared_ptr<Impl> impl_;
};

}  // namespace kt
