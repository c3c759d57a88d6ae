#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "FileIdentity.h"
#include "Result.h"

// The system calls an atomic write makes, behind an interface so tests can make each one fail.
// Each returns what the system call returns and leaves errno set on failure.
class FileSystemCalls {
 public:
  virtual ~FileSystemCalls() = default;
  virtual int openTemporary(const char* path, int flags, mode_t mode);  // open(2) of the temp file
  virtual ssize_t write(int fd, const void* buffer, size_t size);
  virtual int fsync(int fd);
  virtual int fchmod(int fd, mode_t mode);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int openDirectory(const char* path);  // open(2) of the folder, to flush it
  virtual int fsyncDirectory(int fd);
  virtual int unlink(const char* path);

  // The real calls.
  static FileSystemCalls& real();
};

// Writes a file atomically, like QSaveFile: a temporary file in the same folder (0600 until it
// takes the old file's mode), written whole (short writes continued, EINTR retried, the first
// error sticky), flushed, renamed onto the path with a plain rename, and the folder flushed.
// After a successful write the path names a new file object; on any failure the old file is
// untouched and the temporary file is gone.
//
// A symbolic link at the path is kept: its target is replaced atomically instead, so the link
// survives and every write still replaces the file that a watcher of the path follows.
//
// What "atomic" does not promise: a concurrent writer of the same path may win the rename; the
// folder flush may be refused by some filesystems (that is not an error).
//
// Thread-safe as far as the seam is; the default seam is the real system calls.
namespace AtomicFileWriter {

kt::Result<FileIdentity> write(const std::string& path, std::string_view contents);
kt::Result<FileIdentity> write(const std::string& path, std::string_view contents, FileSystemCalls& calls);

// The seam used by write() without one: the real calls unless a test installs its own.
// Returns the previous one. Not for production code.
FileSystemCalls* setDefaultCallsForTesting(FileSystemCalls* calls);

}  // namespace AtomicFileWriter
