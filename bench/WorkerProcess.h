#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

#include "Foundation/FileDescriptor.h"
#include "Foundation/Result.h"
#include "MessageChannel.h"

// A forked child of the benchmark program, with a MessageChannel to it. The preferences store
// exists once per process, so each measurement that binds one runs in a worker of its own; the
// benchmark program itself never binds a store.
//
// Fork only while the benchmark program has one thread (it runs its benchmarks on the main
// thread): the child holds nothing but the forking thread.
class WorkerProcess {
 public:
  // Forks; the child runs body with its end of the channel and leaves with _exit(body's result),
  // so that nothing of the benchmark program's (atexit handlers, stdio buffers) runs twice.
  static kt::Result<WorkerProcess> start(const std::function<int(MessageChannel&)>& body);

  WorkerProcess(WorkerProcess&& other) noexcept = default;
  WorkerProcess& operator=(WorkerProcess&&) = delete;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  // Kills and reaps a child that is still running.
  ~WorkerProcess();

  MessageChannel& channel() { return channel_; }
  pid_t pid() const { return pid_; }

  // Waits for the child to leave and gives its exit status: -1 when it ended by a signal, or did
  // not leave within `timeout` and was killed.
  int finish(std::chrono::milliseconds timeout);

 private:
  WorkerProcess(pid_t pid, kt::FileDescriptor pidfd, MessageChannel channel)
      : pid_(pid), pidfd_(std::move(pidfd)), channel_(std::move(channel)) {}

  pid_t pid_;
  kt::FileDescriptor pidfd_;  // invalid once the child is reaped
  MessageChannel channel_;
};
