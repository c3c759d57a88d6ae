/*
 * Stands in for the real file system calls so that a test can make a chosen one fail. Each
 * override either returns -1 or passes its arguments to the FileSystemCalls base, so whatever is
 * not made to fail really happens on disk. Along the way the calls record the temporary file's
 * descriptor and path and count writes, links and closes, which a test can read afterwards.
 */
#include "FaultyFileSystemCalls.h"

#include <fcntl.h>

#include <algorithm>
#include <string_view>

namespace kt::test {

namespace {

bool isNameless(int flags) {
  // O_TMPFILE contains the O_DIRECTORY bit on Linux, so the whole mask is compared; a plain
  // non-zero test would also match an ordinary directory open.
  return (flags & O_TMPFILE) == O_TMPFILE;
}

}  // namespace

const char* nameOf(FileSystemCall call) {
  switch (call) {
    case FileSystemCall::Lstat:
      return "lstat";
    case FileSystemCall::Readlink:
      return "readlink";
    case FileSystemCall::OpenDirectory:
      return "openDirectory";
    case FileSystemCall::OpenTemporary:
      return "openTemporary";
    case FileSystemCall::Write:
      return "write";
    case FileSystemCall::Fchown:
      return "fchown";
    case FileSystemCall::Fchmod:
      return "fchmod";
    case FileSystemCall::Fsync:
      return "fsync";
    case FileSystemCall::Fstat:
      return "fstat";
    case FileSystemCall::LinkTemporary:
      return "linkTemporary";
    case FileSystemCall::Close:
      return "close";
    case FileSystemCall::Rename:
      return "rename";
    case FileSystemCall::FsyncDirectory:
      return "fsyncDirectory";
  }
  return "?";
}

int FaultyFileSystemCalls::lstat(const char* path, struct stat* st) {
  // Decided before the fault check, so a hidden /proc path does not reach it.
  if (withoutProc && std::string_view(path).starts_with("/proc/")) {
    errno = ENOENT;
    return -1;
  }
  return fails(FileSystemCall::Lstat) ? -1 : FileSystemCalls::lstat(path, st);
}

ssize_t FaultyFileSystemCalls::readlink(const char* path, char* buffer, size_t size) {
  return fails(FileSystemCall::Readlink) ? -1 : FileSystemCalls::readlink(path, buffer, size);
}

int FaultyFileSystemCalls::openTemporary(const char* path, int flags, mode_t mode) {
  // Only nameless opens are refused, so a caller that falls back to a named temporary still gets
  // through.
  if (isNameless(flags) && refuseNamelessWith != 0) {
    errno = refuseNamelessWith;
    return -1;
  }
  if (fails(FileSystemCall::OpenTemporary)) {
    return -1;
  }
  int fd = FileSystemCalls::openTemporary(path, flags, mode);
  temporaryFd_ = fd;
  // A nameless file has no path of its own yet; linkTemporary records one once the link succeeds.
  if (fd >= 0 && !isNameless(flags)) {
    temporaryPath = path;
  }
  return fd;
}

int FaultyFileSystemCalls::linkTemporary(int fd, const char* path) {
  // Counts attempts, failed ones included.
  ++links;
  if (fails(FileSystemCall::LinkTemporary)) {
    return -1;
  }
  int rc = FileSystemCalls::linkTemporary(fd, path);
  if (rc == 0) {
    temporaryPath = path;
  }
  return rc;
}

ssize_t FaultyFileSystemCalls::write(int fd, const void* buffer, size_t size) {
  ++writes;
  // Caps each call at maxWrite: with size 10 and maxWrite 4, at most 4 bytes go out, and the
  // caller must loop for the rest.
  size_t chunk = std::min(size, maxWrite);
  switch (verdict(FileSystemCall::Write, chunk == size)) {
    case Verdict::Through:
      break;
    case Verdict::Fails:
      return -1;
    case Verdict::CutShort:
      chunk = std::max<size_t>(1, chunk / 2);
      break;
  }
  return FileSystemCalls::write(fd, buffer, chunk);
}

int FaultyFileSystemCalls::fchown(int fd, uid_t owner, gid_t group) {
  return fails(FileSystemCall::Fchown) ? -1 : FileSystemCalls::fchown(fd, owner, group);
}

int FaultyFileSystemCalls::fchmod(int fd, mode_t mode) {
  return fails(FileSystemCall::Fchmod) ? -1 : FileSystemCalls::fchmod(fd, mode);
}

int FaultyFileSystemCalls::fsync(int fd) {
  return fails(FileSystemCall::Fsync) ? -1 : FileSystemCalls::fsync(fd);
}

int FaultyFileSystemCalls::fstat(int fd, struct stat* st) {
  return fails(FileSystemCall::Fstat) ? -1 : FileSystemCalls::fstat(fd, st);
}

int FaultyFileSystemCalls::close(int fd) {
  if (fd == temporaryFd_) {
    ++closesOfTemporary;
  }
  // The descriptor is really closed before a failure is reported, so an injected error does not
  // leak it.
  int rc = FileSystemCalls::close(fd);
  return fails(FileSystemCall::Close) ? -1 : rc;
}

int FaultyFileSystemCalls::rename(const char* from, const char* to) {
  return fails(FileSystemCall::Rename) ? -1 : FileSystemCalls::rename(from, to);
}

int FaultyFileSystemCalls::openDirectory(const char* path) {
  return fails(FileSystemCall::OpenDirectory) ? -1 : FileSystemCalls::openDirectory(path);
}

int FaultyFileSystemCalls::fsyncDirectory(int fd) {
  return fails(FileSystemCall::FsyncDirectory) ? -1 : FileSystemCalls::fsyncDirectory(fd);
}

FaultyFileSystemCalls::Verdict FaultyFileSystemCalls::verdict(FileSystemCall call, bool) {
  // Each failure uses up one of times: with failing set to Fsync and times 2, two Fsync verdicts
  // fail with errno set to error and the third goes through. Other calls leave the count alone.
  if (failing != call || times == 0) {
    return Verdict::Through;
  }
  --times;
  errno = error;
  return Verdict::Fails;
}

}  // namespace kt::test
