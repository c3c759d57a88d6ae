#pragma once

// A program run in the background, for cases that act while it runs: replace a file under a
// running host, signal it, or start a display server for it.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace kt::test {

class BackgroundProcess {
 public:
  // Starts argv[0] (a path) with argv and the current environment with `env` added or replaced;
  // standard input is /dev/null, standard output and error go to files. With `pipeTo`, the child
  // also gets the write end of a pipe as that descriptor (as Xvfb's -displayfd wants).
  explicit BackgroundProcess(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env = {},
                             std::optional<int> pipeTo = std::nullopt);
  // Kills the child if it still runs, and reaps it.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // 0 when it could not be started.
  pid_t pid() const { return pid_; }
  bool running();
  void signal(int signalNumber) const;

  // A line the child wrote on its pipe, without the newline; nothing when the deadline passes or
  // the child closes the pipe first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);

  // Waits for the child to end (killing it past the deadline) and gives its result.
  ProcessResult wait(std::chrono::milliseconds timeout = hangGuard());

 private:
  TempDir io_;
  pid_t pid_ = 0;
  int pipe_ = -1;
  std::optional<int> status_;
};

}  // namespace kt::test
