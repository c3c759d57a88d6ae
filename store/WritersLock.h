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
// It is flock(2) on a 0600 lock file of the user's private runtime folder, /run/user/<uid>
// (from the uid, never from the environment, so that every process of the user finds the same
// one), named for the folder's device and inode: morvanta/writers-<dev>-<inode>.lock.
// - Only the user (and root) can open it, so no other local user can hold the user's saves back.
//   A lock on something in the preferences folder itself would be open to everyone who may read
//   that folder, which is usually everyone.
// - Nothing is created in the preferences folder, which holds only the preferences; the lock
//   files live on the runtime folder's tmpfs and go with the user's last session.
// - Named for the folder object, so every spelling of its path (links, "..") takes the same lock.
// - The kernel drops the lock when its holder dies, so a killed writer never leaves a stale lock.
// The runtime folder is used only when it is a folder (not a link) owned by the user with mode
// 0700: anything else could be someone else's.
//
// Where there is no such folder (no login session: a service, CI, root on a console) the lock is
// flock(2) on the folder holding the file, opened read-only. Everyone who may read that folder can
// take it, so there a holder of another user is refused at once, naming that user, rather than
// waited for: a stranger holding the lock then makes a save fail but cannot freeze the writer.
// Its holder is no writer of ours in any case, as ours run as the user.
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
  // created), and with EWOULDBLOCK, naming the holder, when the wait's limit passes or (folder
  // lock only) the holder is another user.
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

  // Makes `folder` stand for /run/user/<uid> (nullptr: that one again); returns the previous
  // one. The caller keeps it alive. Not for production code.
  static const std::string* setRuntimeFolderForTesting(const std::string* folder);

 private:
  explicit WritersLock(kt::FileDescriptor locked) : locked_(std::move(locked)) {}

  kt::FileDescriptor locked_;  // closing it releases the lock
};
