#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "Foundation/FileDescriptor.h"
#include "Foundation/Result.h"

// How long a writer waits for the writers' lock, and what it says while it waits.
struct LockWait {
  // Past this the writer gives up with an error naming the holder.
  std::chrono::milliseconds limit = std::chrono::seconds(10);
  // After this long, onWaiting is called once.
  std::chrono::milliseconds reportAfter = std::chrono::seconds(1);
  // Given who holds the lock ("process 1234 (ktprefs)", or "another process" when that cannot be
  // known). When empty, "<file>: waiting for <holder> to finish writing" goes to standard error.
  std::function<void(const std::string& holder)> onWaiting;
};

// The exclusive lock that every writer of a property-list file takes from the read its change
// rests on to the rename that puts the new file in place, so that no writer undoes another's
// change. It is flock(2) on the folder that holds the file, opened O_RDONLY | O_DIRECTORY:
// - nothing is created for it, so the user's preferences folder holds only the preferences;
// - it stays valid across saves, which replace the file object (a lock on the file itself would
//   be left behind on the replaced file);
// - the kernel drops it when its holder dies, so a killed writer never leaves a stale lock;
// - reading the folder is all it needs, so every user who may read the files may take it.
// Its price: it covers every file in that folder, so writers of two brands take turns too.
// Writers hold it for a read and a write of one small file, which makes that cheap.
//
// Programs that write the file without taking the lock are not held back by it.
//
// Move-only; the lock is released when this goes. Blocks the calling thread while it waits; any
// thread may take it.
class WritersLock {
 public:
  // Locks the folder holding filePath (the path's parent as written; links in the file name are
  // not followed to another folder). Fails with ENOENT when the folder is missing (nothing is
  // created), and with EWOULDBLOCK, naming the holder, when the wait's limit passes.
  static kt::Result<WritersLock> acquire(const std::string& filePath, const LockWait& wait = {});

  // The folder holding path: everything before the last '/', "." when there is none.
  static std::string folderOf(const std::string& path);

  // Who holds the flock on the open folder, as /proc/locks tells it: "process <pid> (<name>)",
  // or "another process".
  static std::string describeHolder(int folderFd);

 private:
  explicit WritersLock(kt::FileDescriptor folder) : folder_(std::move(folder)) {}

  kt::FileDescriptor folder_;  // closing it releases the lock
};
