#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "AppKit/NSAlert.h"
#include "GnuCommandLine.h"

// What prefpane-host was asked to do, from its command line.
//
// Read before the application object exists: --offscreen has to choose Qt's platform first.
struct HostOptions {
  std::string bundlePath;
  bool offscreen = false;
  // Outlets to click, in order, once the pane is set up.
  std::vector<std::string> clicks;
  // Return codes for the sheets that open, in order.
  std::vector<NSModalResponse> sheetAnswers;
  // How long the loop runs after the clicks before the dump and the screenshot.
  std::chrono::milliseconds settle{0};
  bool dump = false;
  std::optional<std::string> screenshotPath;

  // Driven by a script rather than a person: nobody is there to read a window, and the host
  // leaves once the script is done.
  bool automated() const {
    return !clicks.empty() || !sheetAnswers.empty() || settle.count() > 0 || dump || screenshotPath;
  }

  using Info = GnuCommandLine::Info;
  using UsageError = GnuCommandLine::UsageError;
  static std::variant<HostOptions, Info, UsageError> parse(int argc, char** argv);
};
