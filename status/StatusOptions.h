#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "GnuCommandLine.h"

// What morvanta-status was asked to do, from its command line.
//
// Read before the application object exists, like the host's options.
struct StatusOptions {
  // The pane bundle whose Product names the brand and whose ProductTitle heads the menu; the
  // installed one when not given.
  std::string panePath;
  // The program that shows the pane.
  std::string hostProgram;
  // Menu entries to choose, in order, once the icon is set up: "preferences" or "hide".
  std::vector<std::string> choices;
  // Print the icon's state as one JSON line at start and on each change.
  bool dump = false;
  // Leave after this long (headless runs end on their own).
  std::optional<std::chrono::milliseconds> exitAfter;

  using Info = GnuCommandLine::Info;
  using UsageError = GnuCommandLine::UsageError;
  static std::variant<StatusOptions, Info, UsageError> parse(int argc, char** argv);
};
