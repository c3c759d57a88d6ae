#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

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
// change. One lock per folder holding such files, shared by every process of the user.
//
// It is flock(2) on a 0600 lock file of the user's private runtime folder (kt::UserRuntimeFolder,
// /run/user/<uid>), named for the folder's device and inode: morvanta/writers-<dev>-<inode>.lock.
// - Only the user (and root) can open it, so no other local user can hold the user's saves back.
//   A lock on something in the preferences folder itself would be open to everyone who may read
//   that folder, which is usually everyone.
// - Nothing is created in the preferences folder, which holds only the preferences; the lock
//   files live on the runtime folder's tmpfs and go with the user's last session.
// - Named for the folder object, so every spelling of its path (links, "..") takes the same lock.
// - The kernel drops the lock when its holder dies, so a killed writer never leaves a stale lock.
//
// Where there is no such folder (no login session: a service, CI, root on a console) the lock is
// flock(2) on the folder holding the file, opened read-only. Everyone who may read that folder can
// take it, so there only a holder that is one of the user's own live processes is waited for.
// Any other is refused at once, named with the folder's owner and mode: another user's process,
// and a holder that cannot be named (/proc/locks names a process that has ended, whose child
// holds the lock on, or none). A stranger holding the lock then makes a save fail but cannot
// freeze the writer. Its holder is no writer of ours in any case, as ours run as the user.
// A runtime folder or lock file that is there but not as it should be (a link, another owner or
// mode, a file where a folder belongs) makes the folder lock be used too, with one warning on
// standard error per process, rather than every save failing until it is repaired.
//
// Either way it covers every file in the folder, so writers of two brands take turns too;
// writers hold it for a read and a write of one small file, which makes that cheap. Programs
// that write the file without taking the lock are not held back by it.
//
// Move-only; the lock is released when this goes. Blocks the calling thread while it waits; any
// thread may take it.
class WritersLock {
 public:
  // Locks the folder holding filePath (the path's parent as written; links in the file name are
  // not followed to another folder). Fails with ENOENT when the folder is missing (nothing is
  // created); with EWOULDBLOCK, naming the holder, when the wait's limit passes; and (folder lock
  // only) with EACCES, at once, when the holder is not one of the user's own processes: trying
  // again would not help.
  static kt::Result<WritersLock> acquire(const std::string& filePath, const LockWait& wait = {});

  // What acquire(filePath) takes flock(2) on: the runtime folder's lock file (created when
  // missing), or the folder holding the file. For tests that hold the lock as another writer.
  static kt::Result<std::string> lockedPathOf(const std::string& filePath);

  // Who holds the lock that acquire(filePath) takes, for a message: the process and its program
  // name (empty when /proc does not tell). Nothing when nobody holds it or nobody can be named.
  struct Holder {
    pid_t pid = 0;
    std::string program;
  };
  static std::optional<Holder> holderFor(const std::string& filePath);

  // Who holds the flock on the open file or folder, as /proc/locks tells it:
  // "process <pid> (<name>)", or "another process".
  static std::string describeHolder(int fd);

 private:
  explicit WritersLock(kt::FileDescriptor locked) : locked_(std::move(locked)) {}

  kt::FileDescriptor locked_;  // closing it releases the lock
};
