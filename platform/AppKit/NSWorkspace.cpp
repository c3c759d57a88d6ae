#include "NSWorkspace.h"

#include <algorithm>

NSWorkspace& NSWorkspace::sharedWorkspace() {
  static NSWorkspace* workspace = new NSWorkspace();
  return *workspace;
}

bool NSWorkspace::launchApplication(const std::string& path) {
  (void)path;
  return false;  // FIXME: filled in with the AppKit controls.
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
