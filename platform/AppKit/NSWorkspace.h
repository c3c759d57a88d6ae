#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Foundation/NSNotificationCenter.h"
#include "Foundation/Registration.h"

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

  // Listeners of noteFileSystemChanged, in the order they were added, called on the thread that
  // noted the change (the file watcher's own thread), for as long as the Registration lasts. For
  // tests and tools that mirror the desktop; any thread. A listener is called outside the lock,
  // so one that a watcher's thread has already picked up may still run after its Registration has
  // ended: whatever it captures must outlive every watcher that can note a change, or be held by
  // the listener itself.
  using FileSystemChangeListener = std::function<void(const std::string& path)>;
  [[nodiscard]] kt::Registration addFileSystemChangeListener(FileSystemChangeListener listener);

  // The workspace's own notification centre, apart from the default one.
  NSNotificationCenter& notificationCenter() { return center_; }

 private:
  class Listeners;
  NSWorkspace();
  NSNotificationCenter center_;
  std::shared_ptr<Listeners> listeners_;
};
