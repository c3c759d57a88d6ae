#pragma once

#include <span>

#include "PlistValue.h"
#include "Result.h"

// Reads the binary encoding of property lists ("bplist00") straight into PlistValue, checking
// each object as it is met: a header, the objects, a table of object offsets and a 32-byte
// trailer giving the table's place, the widths of offsets and references, the object count and
// the top object. Every offset, length and reference is bounds-checked; cycles, nesting deeper
// than PropertyListGuard::kMaxNesting, object kinds that have no PlistValue kind (null, fill,
// sets, unknown markers), keys that are not strings, integers wider than 64 bits, one-byte
// strings with bytes outside ASCII, unpaired UTF-16 surrogates and repeated keys fail the whole
// read. Shared objects are read once per reference, so what a file unfolds into is budgeted: at
// most a few times the file's size in values and in bytes, and never past the shared bounds of
// PropertyListGuard. Time and memory are linear in what the budget lets through.
//
// Thread-safe: no shared state.
namespace BinaryPlistReader {

struct Reading {
  PlistValue value;
  // False when nothing was met that the XML writer could refuse (PropertyListWriter) and its XML
  // would be within the size cap for certain, so the writer's check can be spared.
  bool needsWriterCheck = true;
};

kt::Result<Reading> parse(std::span<const char> bytes);

}  // namespace BinaryPlistReader
