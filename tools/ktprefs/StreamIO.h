#pragma once

#include <string>
#include <string_view>

#include "Foundation/FileDescriptor.h"
#include "Foundation/Result.h"

// Whole documents in and out for export, import and convert: a file, or "-" for standard input
// and output.
namespace StreamIO {

// Reads the file (or standard input for "-"), at most the property-list reader's size cap.
kt::Result<std::string> readAll(const std::string& path);

// Where a document written to an output path goes. Only a regular file (or nothing) at the path
// is replaced, atomically; anything else there is written into as it stands, the way a shell's
// '>' would: "-", /dev/stdout, /dev/stderr and /dev/fd/N (or /proc/self/fd/N) are the
// descriptors they name, and a device or a FIFO is opened for writing (a FIFO waits for its
// reader). A folder is refused.
class Destination {
 public:
  // Fails for a folder (EISDIR) and for what cannot be opened for writing, in words for
  // ktprefs::writeFailed.
  static kt::Result<Destination> of(const std::string& path);

  // Whether writing replaces a file at the path (which then wants the writers' lock) rather
  // than going into a stream.
  bool replacesFile() const { return !stream_ && fd_ < 0; }

  // Writes bytes; reports a failure and gives the status.
  int write(std::string_view bytes) const;

 private:
  Destination(std::string path, int fd, kt::FileDescriptor stream)
      : path_(std::move(path)), fd_(fd), stream_(std::move(stream)) {}

  std::string path_;
  int fd_ = -1;                // a descriptor this process was given, not ours to close
  kt::FileDescriptor stream_;  // a device or FIFO opened here
};

// Destination::of(path), then write: the failure reported, the status given.
int writeAll(const std::string& path, std::string_view bytes);

}  // namespace StreamIO
