#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "SeenFile.h"
#include "PlistValue.h"
#include "Result.h"

// Reads property lists, XML or binary, with a size cap and a nesting limit for both. XML is read
// by our own reader on pugixml (XmlPlistReader), in time linear in its size; binary files through
// libplist, behind guards (PropertyListGuard) that keep hostile input from crashing or exhausting
// the process: cycle checks and an expansion budget for files whose shared objects would unfold
// into far more nodes than the file holds.
//
// Nothing is read as something else: a value that has no PlistValue kind, a repeated key, an
// unknown element, text where none belongs, a number with more than one reading (XML "010",
// out-of-range integers, "1,5"), a binary tree smaller than the file or a key or string libplist
// would alter (NUL in a binary key, unpaired UTF-16 surrogates) fails the whole read, so a later
// write can never drop or change a key silently. Integers keep their sign over the whole signed
// and unsigned 64-bit range; dates keep their fractions of a second where the file has them
// (binary); a one-key dictionary {CF$UID: n} reads as a UID, as the platform writes UIDs in XML.
// libplist 2.2 cannot read binary UIDs wider than 32 bits; such files are refused.
//
// Thread-safe: no shared state.
namespace PropertyListReader {

inline constexpr std::size_t kMaxFileSize = 64u << 20;
inline constexpr int kMaxNesting = 512;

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
