#include "RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileDescriptor.h"

namespace kt {

namespace {

// "larger than 16 MiB", or the bytes for a cap that is no whole number of MiB.
Error tooLarge(const std::string& path, std::size_t maxBytes) {
  constexpr std::size_t kMiB = 1u << 20;
  std::string cap =
      maxBytes % kMiB == 0 ? std::to_string(maxBytes / kMiB) + " MiB" : std::to_string(maxBytes) + " bytes";
  return Error{path + ": larger than " + cap, 0};
}

}  // namespace

Result<RegularFileContents> readRegularFile(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK: a FIFO at the path must not hold us up before fstat tells us what it is.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return tl::unexpected(Error::fromErrno(path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return tl::unexpected(Error::fromErrno(path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return failure(path + ": not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return tl::unexpected(tooLarge(path, maxBytes));
  }
  // Room for one byte more than the file holds, so a single read usually reaches the end; one
  // byte past the cap is enough to know the file is too large.
  const std::size_t limit = maxBytes < SIZE_MAX ? maxBytes + 1 : maxBytes;
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      if (done > maxBytes) {
        return tl::unexpected(tooLarge(path, maxBytes));
      }
      bytes.resize(std::min(bytes.size() * 2, limit));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return tl::unexpected(Error::fromErrno(path, errno));
    }
    if (n == 0) {
      break;
    }
    const std::size_t asked = bytes.size() - done;
    done += static_cast<std::size_t>(n);
    // A short read of a regular file means its end: once the file gave as much as it held when
    // opened, that is all of it, and asking again only to hear "no more" would cost a system call
    // on every read. A file that gave less than its size goes on being read to its real end.
    if (static_cast<std::size_t>(n) < asked && done >= static_cast<std::size_t>(st.st_size)) {
      break;
    }
  }
  bytes.resize(done);
  return RegularFileContents{std::move(bytes), SeenFile(std::move(fd), st)};
}

}  // namespace kt
