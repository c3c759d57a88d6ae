/*
 * Ties an open descriptor to the stat taken from it, so that a later stat of a path can be
 * compared with the held file by device, inode, size and times.
 */
#include "SeenFile.h"

#include <fcntl.h>

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

SeenFile::SeenFile(kt::FileDescriptor fd, const struct stat& seenAs)
    : fd_(std::move(fd)), identity_{seenAs.st_dev, seenAs.st_ino}, seenAs_(seenAs) {}

std::optional<SeenFile> SeenFile::of(kt::FileDescriptor fd) {
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return std::nullopt;
  }
  return SeenFile(std::move(fd), st);
}

std::optional<SeenFile> SeenFile::at(const std::string& path) {
  return of(kt::FileDescriptor(::open(path.c_str(), O_PATH | O_CLOEXEC)));
}

bool SeenFile::isUnchanged(const struct stat& st) const {
  // The status-change time also catches a same-size rewrite whose modification time was set back
  // afterwards.
  return isSameFile(st) && st.st_size == seenAs_.st_size && sameTime(st.st_mtim, seenAs_.st_mtim) &&
         sameTime(st.st_ctim, seenAs_.st_ctim);
}
