#include "NSWorkspace.h"

#include <algorithm>
#include <optional>

#include <sys/stat.h>

#include "Foundation/ChildProcess.h"
#include "Foundation/NSBundle.h"
#include "Foundation/NSFileManager.h"

namespace {

// What to run for path: the executable an application bundle names, or path itself.
std::optional<std::string> executableFor(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    return path;
  }
  auto bundle = NSBundle::bundleWithPath(path);
  return bundle ? (*bundle)->executablePath() : std::nullopt;
}

}  // namespace

NSWorkspace& NSWorkspace::sharedWorkspace() {
  static NSWorkspace* workspace = new NSWorkspace();
  return *workspace;
}

bool NSWorkspace::launchApplication(const std::string& path) {
  auto executable = executableFor(kt::underSystemRoot(path));
  if (!executable) {
    return false;
  }

  // The application is nobody's child in spirit: a session of its own (no terminal, no signals
  // meant for the host's process group) and the root as its working folder, as a desktop launch
  // gives it. ChildProcess also starts it with clean streams, descriptors and signals (the run
  // loop blocks SIGINT/SIGTERM in the host), and has the run loop reap it, so no zombie is left.
  kt::ChildProcess application;
  application.argv = {*executable};
  application.environment = kt::currentEnvironment();
  // Built rather than assigned from a literal: g++ 12 at -O2 reports a false -Wrestrict there.
  application.workingDirectory = std::string(1, '/');
  application.session = kt::ChildProcess::Session::New;
  return application.start(nullptr).has_value();
}

void NSWorkspace::noteFileSystemChanged(const std::string& path) {
  std::vector<FileSystemChangeListener> listeners;
  {
    std::lock_guard lock(listenersMutex_);
    for (auto& [id, listener] : listeners_) {
      listeners.push_back(listener);
    }
  }
  for (auto& listener : listeners) {
    listener(path);
  }
}

std::size_t NSWorkspace::addFileSystemChangeListener(FileSystemChangeListener listener) {
  std::lock_guard lock(listenersMutex_);
  std::size_t id = nextListener_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void NSWorkspace::removeFileSystemChangeListener(std::size_t id) {
  std::lock_guard lock(listenersMutex_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}
