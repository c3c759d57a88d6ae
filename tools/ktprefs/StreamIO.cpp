#include "StreamIO.h"

#include <unistd.h>

#include <cerrno>

#include "CommandLine.h"
#include "Foundation/AtomicFileWriter.h"
#include "Foundation/PropertyListReader.h"
#include "Foundation/RegularFile.h"
#include "Output.h"

namespace StreamIO {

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

int writeAll(const std::string& path, std::string_view bytes) {
  if (path == "-") {
    return ktprefs::print(bytes);
  }
  if (auto written = AtomicFileWriter::write(path, bytes); !written) {
    return ktprefs::writeFailed(path, written.error());
  }
  return ktprefs::kDone;
}

}  // namespace StreamIO
