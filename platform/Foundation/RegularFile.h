#pragma once

#include <cstddef>
#include <string>

#include "Result.h"
#include "SeenFile.h"

namespace kt {

// What readRegularFile read: all of the file's bytes, and the file object they came from, held
// by the descriptor they were read through and described as it was before the read.
struct RegularFileContents {
  std::string bytes;
  SeenFile file;
};

// Reads the whole regular file at path (links followed). Anything else (a folder, a FIFO, a
// device) is refused without blocking on it, and so is a file of more than maxBytes, whether it
// was that large when opened or grew while being read. The bytes are read to the end (the first
// read that comes back short once the size seen at the open is reached) rather than to that
// size, which a writer may be changing. Messages start with
// "<path>: "; the error's code is the errno value where a system call failed, else 0.
// Thread-safe.
Result<RegularFileContents> readRegularFile(const std::string& path, std::size_t maxBytes);

}  // namespace kt
