#include "FileWatcher.h"

// FIXME: placeholder until the inotify watcher lands: no watcher can be created yet.
std::shared_ptr<FileWatcher> FileWatcher::create() {
  return nullptr;
}
