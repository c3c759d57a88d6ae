#pragma once

#include <string>
#include <string_view>

#include "Foundation/Result.h"

// Whole documents in and out for export, import and convert: a file, or "-" for standard input
// and output.
namespace StreamIO {

// Reads the file (or standard input for "-"), at most the property-list reader's size cap.
kt::Result<std::string> readAll(const std::string& path);

// Writes bytes to standard output for "-", otherwise atomically to the file (a new file takes
// the path's place; the old one is untouched on failure). Reports a failure; gives the status.
int writeAll(const std::string& path, std::string_view bytes);

}  // namespace StreamIO
