#pragma once

#include <string>

#include "Foundation/FileDescriptor.h"
#include "Foundation/Result.h"

// An exclusive lock that ktprefs's writers hold across read, change and save, so two of them
// running at once never lose either change. It is an flock(2) on "<preferences file>.lock"
// beside the file, not on the file itself: every save replaces the file object, so a lock on it
// would not be seen by the next writer.
//
// The lock file stays in place after use: removing it would let a writer that is waiting on the
// old file and one that creates a new file both go ahead. Only ktprefs takes this lock; the pane
// and other programs do not.
class PreferencesLock {
 public:
  // Blocks until the lock is held. Creates the preferences folder when it is missing.
  static kt::Result<PreferencesLock> acquire(const std::string& preferencesPath);

  const std::string& path() const { return path_; }

 private:
  PreferencesLock(std::string path, kt::FileDescriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  kt::FileDescriptor fd_;  // closing it releases the lock
};
