#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "Foundation/Result.h"

// Starts the program that shows the preference pane, one at a time: while the one it started
// still runs, another request starts nothing. The child is reaped on the main run loop, which
// then lets the next request start a new one.
//
// Main thread only.
class PreferencesLauncher {
 public:
  enum class Outcome { Started, AlreadyRunning };

  // hostProgram is run as `hostProgram panePath`; onChange is called whenever running() changes.
  PreferencesLauncher(std::string hostProgram, std::string panePath, std::function<void()> onChange);

  kt::Result<Outcome> open();
  bool running() const { return *child_ != 0; }

 private:
  std::string hostProgram_;
  std::string panePath_;
  std::function<void()> onChange_;
  // The running child's pid, or 0. Shared with the exit handler, which may outlive this object
  // when the process is leaving.
  std::shared_ptr<pid_t> child_ = std::make_shared<pid_t>(0);
};
