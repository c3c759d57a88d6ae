#include "FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace kt {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset(other.take());
  }
  return *this;
}

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    // close(2): the descriptor is gone even on EINTR, so it is never retried.
    if (::close(fd_) != 0 && errno != EINTR) {
      std::fprintf(stderr, "close(%d): %s\n", fd_, std::strerror(errno));
    }
  }
  fd_ = fd;
}

FileDescriptor FileDescriptor::duplicate() const {
  if (fd_ < 0) {
    return {};
  }
  return FileDescriptor(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
}

}  // namespace kt
