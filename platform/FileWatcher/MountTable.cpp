/*
 * Lists the ids of the mounts this process sees, rereading the whole table on each call through
 * the one descriptor that is also polled.
 */
#include "MountTable.h"

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace kt {

std::optional<MountTable> MountTable::open() {
  FileDescriptor fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  return MountTable(std::move(fd));
}

std::set<std::uint64_t> MountTable::mounted() const {
  std::string text;
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return {};
  }
  char chunk[8192];
  ssize_t n;
  while ((n = ::read(fd_.get(), chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  // Part of a table would lack mounts that still stand, so it is dropped whole.
  if (n < 0) {
    return {};
  }
  // The first field of each line.
  std::set<std::uint64_t> ids;
  for (std::size_t line = 0; line < text.size();) {
    // Parsing stops at the space after the id: "41 28 0:36 /" gives 41.
    ids.insert(std::strtoull(text.c_str() + line, nullptr, 10));
    const std::size_t end = text.find('\n', line);
    line = end == std::string::npos ? text.size() : end + 1;
  }
  return ids;
}

}  // namespace kt
