#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "PlistValue.h"
#include "PropertyListBounds.h"
#include "Result.h"
#include "SeenFile.h"

// Reads property lists, XML (XmlPlistReader) or binary (BinaryPlistReader), within the bounds of
// PropertyListBounds: a size cap, a nesting limit, and a tree of at most so many values and bytes,
// so that no file within the cap costs more than a few times its size in memory.
//
// Every well-formed file within those bounds is read, with each value as the file holds it:
// dates of any range and precision (NaN and the infinities too, in binary files), strings with
// control characters, NUL, U+FFFE, U+FFFF, unpaired surrogates (binary UTF-16 strings, held as
// the three bytes UTF-8 would give a surrogate) or invalid UTF-8, NaN reals with a payload.
// Whether a value can be saved again is the save's question (PropertyListWriter), asked when a
// save is made; reading never refuses a file for it. What is refused is what would be read as
// something else: a value that has no PlistValue kind (binary sets, null and fill objects), a
// repeated key, text where none belongs, a number with more than one reading, and XML that is
// not well-formed as XmlPlistReader describes. Integers keep their sign over the whole signed and
// unsigned 64-bit range; a one-key dictionary {CF$UID: n} reads as a UID, as the platform writes
// UIDs in XML.
//
// Errors: an open or read that failed carries its errno value in `code` and the system's words
// in the message; anything refused about the bytes themselves has code 0.
//
// Thread-safe: no shared state.
namespace PropertyListReader {

inline constexpr std::size_t kMaxFileSize = PropertyListBounds::kMaxFileSize;
inline constexpr int kMaxNesting = PropertyListBounds::kMaxNesting;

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
