#pragma once

// A fault-injecting seam for the atomic writer: the real system calls, except those a test picks,
// which fail with an errno of its choice or, for writes, are cut short.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Foundation/AtomicFileWriter.h"

namespace kt::test {

// The calls of the seam that a test may make fail.
enum class FileSystemCall {
  Lstat,
  Readlink,
  OpenDirectory,
  OpenTemporary,
  Write,
  Fchown,
  Fchmod,
  Fsync,
  Fstat,
  LinkTemporary,
  Close,
  Rename,
  FsyncDirectory
};

const char* nameOf(FileSystemCall call);

// By default the call `failing` fails with `error` the first `times` times it is made; a test
// with its own rule overrides verdict(). A failing call does nothing, but close, which on Linux
// lets the descriptor go even when it fails (close(2)). Writes may be cut to `maxWrite` bytes
// each, and a nameless temporary file may be refused, as a filesystem without O_TMPFILE refuses
// it, to take the writer down its named path. Not thread-safe: one writer at a time.
class FaultyFileSystemCalls : public FileSystemCalls {
 public:
  std::optional<FileSystemCall> failing;
  int error = EIO;
  int times = 1'000'000;
  std::size_t maxWrite = SIZE_MAX;  // short writes: at most this much per call
  int refuseNamelessWith = 0;       // errno for an O_TMPFILE open; 0: let it through
  bool withoutProc = false;         // /proc not mounted, so a nameless file could not be named

  // What the writer did.
  int writes = 0;
  int closesOfTemporary = 0;
  int links = 0;
  std::string temporaryPath;  // the name the temporary file got, by open or by link

  int lstat(const char* path, struct stat* st) override;
  ssize_t readlink(const char* path, char* buffer, size_t size) override;
  int openTemporary(const char* path, int flags, mode_t mode) override;
  int linkTemporary(int fd, const char* path) override;
  ssize_t write(int fd, const void* buffer, size_t size) override;
  int fchown(int fd, uid_t owner, gid_t group) override;
  int fchmod(int fd, mode_t mode) override;
  int fsync(int fd) override;
  int fstat(int fd, struct stat* st) override;
  int close(int fd) override;
  int rename(const char* from, const char* to) override;
  int openDirectory(const char* path) override;
  int fsyncDirectory(int fd) override;

 protected:
  enum class Verdict {
    Through,   // the real call
    Fails,     // -1, errno set by verdict()
    CutShort,  // writes only: half of what the call would write, at least a byte
  };
  // What becomes of this call. `last` says, for a write, that it would write all that is left.
  virtual Verdict verdict(FileSystemCall call, bool last);

 private:
  bool fails(FileSystemCall call) { return verdict(call, false) == Verdict::Fails; }

  int temporaryFd_ = -1;
};

}  // namespace kt::test
