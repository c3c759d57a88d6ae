#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "FileIdentity.h"
#include "PlistValue.h"
#include "Result.h"

// Reads property lists, XML or binary, through libplist, behind guards that keep hostile input
// from crashing or exhausting the process: a size cap, a nesting limit, and an expansion budget
// for binary files whose shared objects would unfold into far more nodes than the file holds.
// Any value libplist hands back that has no PlistValue kind fails the whole read, so a later
// write can never drop a key silently.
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
  FileIdentity identity;  // the file object that was read
};

// Reads the whole file at path as a dictionary-rooted property list. Anything that is not a
// regular file (a folder, a FIFO, a device) is refused without blocking on it.
kt::Result<FileContents> readDictionaryFile(const std::string& path);

}  // namespace PropertyListReader
