#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "Result.h"
#include "SeenFile.h"

// The system calls an atomic write makes, behind an interface so tests can make each one fail.
// Each returns what the system call returns and leaves errno set on failure.
class FileSystemCalls {
 public:
  virtual ~FileSystemCalls() = default;
  virtual int lstat(const char* path, struct stat* st);  // what stands at the path, links not followed
  virtual ssize_t readlink(const char* path, char* buffer, size_t size);
  // open(2) of the temporary file: of the folder with O_TMPFILE for a file without a name, or of
  // its name with O_CREAT | O_EXCL where the folder's filesystem refuses O_TMPFILE.
  virtual int openTemporary(const char* path, int flags, mode_t mode);
  // Gives the nameless file open at fd the name path, never replacing a file already there:
  // linkat(2) of /proc/self/fd/<fd>, as open(2) describes for O_TMPFILE.
  virtual int linkTemporary(int fd, const char* path);
  virtual ssize_t write(int fd, const void* buffer, size_t size);
  virtual int fchown(int fd, uid_t owner, gid_t group);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fsync(int fd);
  virtual int fstat(int fd, struct stat* st);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int openDirectory(const char* path);  // open(2) of the folder, to flush it
  virtual int fsyncDirectory(int fd);
  virtual int unlink(const char* path);

  // The real calls.
  static FileSystemCalls& real();
};

// Writes a file atomically, like QSaveFile: a temporary file in the same folder, created without
// a name (O_TMPFILE, 0600), then given the replaced file's owner where we may set it and its mode
// (a new file stays 0600), written whole (short writes continued, EINTR retried, the first error
// sticky), flushed, named ".<name>.kt-XXXXXX" beside the target, renamed onto the path with a plain
// rename, and the folder flushed. After a successful write the path names a new file object,
// which is returned, held and described as it stood after the rename; on any failure before the rename the
// old file is untouched and the temporary file is gone.
//
// A process killed in the middle of a write leaves the old file, and almost always nothing else:
// until it has a name, the temporary file vanishes with the process's last descriptor of it.
// Only a kill in the moment between naming it and the rename leaves a ".<name>.kt-XXXXXX" behind,
// holding the whole new contents. Where the folder's filesystem refuses O_TMPFILE (or /proc,
// through which a nameless file is named, is not mounted), the temporary file is created under
// its name at once (O_CREAT | O_EXCL): then a kill at any moment before the rename leaves it,
// written in part or whole.
// A writer holds an flock(2) on its temporary file from before it has a name to the end of the
// write, which tells a leftover (unlocked: its writer is gone) from a live writer's file; see
// removeLeftovers.
//
// A symbolic link at the path is kept: the chain of links is followed to its final target, which
// is replaced atomically instead (a dangling link's target is created), so the link survives and
// every write still replaces the file that a watcher of the path follows.
//
// What "atomic" does not promise: a concurrent writer of the same path may win the rename; the
// folder flush comes after the rename, so when it fails (an error is returned) the new contents
// are already in place but may not survive a crash; some filesystems refuse to flush a folder
// (EINVAL, ENOTSUP), which is not an error. A replaced file owned by someone else keeps its owner
// only when the caller may give files away (root); otherwise the new file is the caller's.
//
// Thread-safe as far as the seam is; the default seam is the real system calls.
namespace AtomicFileWriter {

// Asked once the new file is written and flushed, just before the rename: false gives the write
// up (the old file stays, the temporary file goes, the error's code is ECANCELED). For a caller
// that must make sure the path still holds what its contents rest on, as late as it can.
using StillWanted = std::function<bool()>;

kt::Result<SeenFile> write(const std::string& path, std::string_view contents);
kt::Result<SeenFile> write(const std::string& path, std::string_view contents,
                           const StillWanted& stillWanted);
kt::Result<SeenFile> write(const std::string& path, std::string_view contents, FileSystemCalls& calls,
                           const StillWanted& stillWanted = {});

// The file a write of path replaces: the path itself, or the end of its chain of links (the path
// itself where the chain cannot be followed, which the write then refuses).
std::string replacedPath(const std::string& path);

// Removes the temporary files that writers of path (its final target, links followed) left when
// they were killed: ".<name>.kt-" and a digit then a letter three times over, beside it (never
// another tool's ".<name>.XXXXXX" nor a person's ".<name>.kt-backup"), regular files of this
// user with no other name that no live writer holds locked. Gives how many went. For a caller
// that holds the writers' lock of the folder, so that every temporary file there is either a
// leftover or locked by its writer from the start.
int removeLeftovers(const std::string& path);

// The seam used by write() without one: the real calls unless a test installs its own.
// Returns the previous one. Not for production code.
FileSystemCalls* setDefaultCallsForTesting(FileSystemCalls* calls);

}  // namespace AtomicFileWriter
