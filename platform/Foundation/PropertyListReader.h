#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "PlistValue.h"
#include "PropertyListGuard.h"
#include "Result.h"
#include "SeenFile.h"

// Reads property lists, XML (XmlPlistReader) or binary (BinaryPlistReader), within the bounds of
// PropertyListGuard: a size cap, a nesting limit, and a tree of at most so many values and bytes,
// so that no file within the cap costs more than a few times its size in memory.
//
// What is read can be written back unchanged: nothing is read as something else, and a file
// holding a value the XML writer cannot carry exactly fails the whole read, with the writer's
// reason, rather than be changed by the next save. That covers a value that has no PlistValue
// kind, a repeated key, text where none belongs, a number with more than one reading, strings
// with characters XML cannot hold (NUL and the other C0 controls but tab, line feed and carriage
// return; U+FFFE, U+FFFF; unpaired surrogates; invalid UTF-8), dates with a fraction of a second
// or outside the years 1 to 9999, NaN dates, NaN reals other than the plain one, dictionaries
// that would then read back as UIDs, and trees whose XML would exceed the size cap. Integers keep
// their sign over the whole signed and unsigned 64-bit range; a one-key dictionary {CF$UID: n}
// reads as a UID, as the platform writes UIDs in XML.
//
// Errors: an open or read that failed carries its errno value in `code` and the system's words
// in the message; anything refused about the bytes themselves has code 0.
//
// Thread-safe: no shared state.
namespace PropertyListReader {

inline constexpr std::size_t kMaxFileSize = PropertyListGuard::kMaxFileSize;
inline constexpr int kMaxNesting = PropertyListGuard::kMaxNesting;

// Parses the bytes of a whole property list (any root kind).
kt::Result<PlistValue> parse(std::span<const char> bytes);

// Parses the bytes and requires a dictionary root.
kt::Result<PlistDictionary> parseDictionary(std::span<const char> bytes);

struct FileContents {
  PlistDictionary dictionary;
  SeenFile file;  // the file object that was read, held open
};

// Reads the whole file at path (links followed) as a dictionary-rooted property list, and says
// which file object it read. Anything that is not a regular file (a folder, a FIFO, a device) is
// refused without blocking on it.
kt::Result<FileContents> readDictionaryFile(const std::string& path);

}  // namespace PropertyListReader
