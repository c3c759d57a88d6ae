#pragma once

#include <string>

#include "Foundation/PlistValue.h"
#include "Foundation/Result.h"

// The binary property-list encoding, written by libplist. libplist 2.2 cannot carry every value
// (a string holding NUL, an integer above INT64_MAX, a date beyond its 32-bit seconds or finer
// than a microsecond), so what it writes is read back with our reader and compared: a value that
// would not come back equal fails the write, naming its key, instead of being changed.
namespace BinaryPlistWriter {

kt::Result<std::string> toBinary(const PlistValue& root);

}  // namespace BinaryPlistWriter
