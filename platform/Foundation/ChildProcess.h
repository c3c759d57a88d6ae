#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "Result.h"

namespace kt {

// A program to start with an argv vector (never a shell command line): argv[0] is the path that
// is executed, as given. The child starts clean whatever state this process is in: standard
// input and output on /dev/null, no descriptor of ours beyond 0-2, no signal blocked and every
// signal at its default (the run loop blocks SIGINT/SIGTERM, a host may ignore SIGPIPE).
struct ChildProcess {
  enum class Identity { Inherit, RealUser };  // RealUser: effective ids reset to the real ones
  enum class StandardError { DevNull, Inherit };
  enum class Session { Inherit, New };

  std::vector<std::string> argv;
  std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
  std::string workingDirectory;          // empty: this process's
  Identity identity = Identity::Inherit;
  StandardError standardError = StandardError::DevNull;
  Session session = Session::Inherit;

  // Starts the child and hands it to the main run loop, which reaps it when it exits and then
  // calls onExit with its process id and wait status. Main thread.
  Result<pid_t> start(std::function<void(pid_t pid, int waitStatus)> onExit) const;

  // Starts the child and waits for it; gives its wait status. Holds the calling thread.
  Result<int> runToEnd() const;

 private:
  Result<pid_t> spawn() const;
};

// This process's environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

// "exit=N" or "signal=N".
std::string describeWaitStatus(int waitStatus);

}  // namespace kt
