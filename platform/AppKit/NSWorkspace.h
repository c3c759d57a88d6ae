#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Foundation/NSNotificationCenter.h"

// The desktop workspace: launches applications and is told of file-system changes.
// Process-wide, made on first use and never destroyed.
class NSWorkspace {
 public:
  static NSWorkspace& sharedWorkspace();

  // Starts the application at the full path (resolved under the system root). An .app bundle
  // starts the executable its Info.plist names. The application runs detached (its own session,
  // standard streams on /dev/null) and is reaped through the main run loop. Answers whether it
  // started. Main thread.
  bool launchApplication(const std::string& path);

  // Tells the desktop that the file system changed at path. Any thread.
  void noteFileSystemChanged(const std::string& path);

  // Listeners of noteFileSystemChanged, called on the thread that noted the change (the file
  // watcher's own thread). For tests and tools that mirror the desktop; any thread. A listener is
  // called outside the lock, so one that a watcher's thread has already picked up may still run
  // after removeFileSystemChangeListener returns: whatever it captures must outlive every watcher
  // that can note a change, or be held by the listener itself.
  using FileSystemChangeListener = std::function<void(const std::string& path)>;
  std::size_t addFileSystemChangeListener(FileSystemChangeListener listener);
  void removeFileSystemChangeListener(std::size_t id);

  // The workspace's own notification centre, apart from the default one.
  NSNotificationCenter& notificationCenter() { return center_; }

 private:
  NSWorkspace() = default;
  NSNotificationCenter center_;
  std::mutex listenersMutex_;
  std::vector<std::pair<std::size_t, FileSystemChangeListener>> listeners_;
  std::size_t nextListener_ = 1;
};
