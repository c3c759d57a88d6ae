#include "StreamIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "CommandLine.h"
#include "Foundation/AtomicFileWriter.h"
#include "Foundation/PropertyListReader.h"
#include "Foundation/RegularFile.h"
#include "Output.h"

namespace StreamIO {

namespace {

// The descriptor a path names by itself ("-", /dev/stdout, /dev/fd/3), or -1. Opening such a
// path would reach the file behind the descriptor anew, and a regular file there would then be
// replaced, not written where the descriptor stands.
int namedDescriptor(std::string_view path) {
  if (path == "-" || path == "/dev/stdout") {
    return STDOUT_FILENO;
  }
  if (path == "/dev/stderr") {
    return STDERR_FILENO;
  }
  for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    if (path.starts_with(prefix)) {
      std::string_view number = path.substr(prefix.size());
      int fd = -1;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), fd);
      if (ec == std::errc() && end == number.data() + number.size() && fd >= 0 && ::fcntl(fd, F_GETFD) >= 0) {
        return fd;
      }
    }
  }
  return -1;
}

bool isReplaceable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT;
}

}  // namespace

kt::Result<std::string> readAll(const std::string& path) {
  constexpr std::size_t kCap = PropertyListReader::kMaxFileSize;
  if (path != "-") {
    auto file = KT_TRY(kt::readRegularFile(path, kCap));
    return std::move(file.bytes);
  }
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return tl::unexpected(kt::Error::fromErrno("standard input", errno));
    }
    if (n == 0) {
      return bytes;
    }
    if (bytes.size() + static_cast<std::size_t>(n) > kCap) {
      return kt::failure("standard input: more than " + std::to_string(kCap >> 20) +
                         " MiB, the most a property list may be");
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

kt::Result<Destination> Destination::of(const std::string& path) {
  if (const int fd = namedDescriptor(path); fd >= 0) {
    return Destination(path, fd, {});
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return Destination(path, -1, {});
    }
    return tl::unexpected(kt::Error::fromErrno("stat", errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return kt::failure("it is a folder; name a file in it", EISDIR);
  }
  if (S_ISREG(st.st_mode)) {
    return Destination(path, -1, {});
  }
  // Neither created nor truncated: what stands there takes the bytes as they come.
  kt::FileDescriptor stream(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!stream) {
    return tl::unexpected(kt::Error::fromErrno("open", errno));
  }
  // Replaced by a regular file since the look: that one is replaced in turn, not written over.
  if (::fstat(stream.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    return Destination(path, -1, {});
  }
  return Destination(path, -1, std::move(stream));
}

int Destination::write(std::string_view bytes) const {
  if (fd_ == STDOUT_FILENO) {
    return ktprefs::print(bytes);
  }
  if (fd_ >= 0 || stream_) {
    const int fd = fd_ >= 0 ? fd_ : stream_.get();
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return ktprefs::writeFailed(path_, kt::Error::fromErrno("write", errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ktprefs::kDone;
  }
  // Only a regular file is replaced: whatever else has come to stand at the path since the look
  // is left alone.
  auto written = AtomicFileWriter::write(path_, bytes, [&] { return isReplaceable(path_); });
  if (!written) {
    if (written.error().code == ECANCELED) {
      return ktprefs::fail(
          ktprefs::kFileFailed,
          "cannot write " + path_ + ": it is no longer a regular file; nothing was replaced");
    }
    return ktprefs::writeFailed(path_, written.error());
  }
  return ktprefs::kDone;
}

int writeAll(const std::string& path, std::string_view bytes) {
  auto destination = Destination::of(path);
  if (!destination) {
    return ktprefs::writeFailed(path, destination.error());
  }
  return destination->write(bytes);
}

}  // namespace StreamIO
