#pragma once

#include <span>

#include "PlistValue.h"
#include "Result.h"

// Reads the binary encoding of property lists ("bplist00") straight into PlistValue, checking
// each object as it is met: a header, the objects, a table of object offsets and a 32-byte
// trailer giving the table's place, the widths of offsets and references, the object count and
// the top object. Every offset, length and reference is bounds-checked; cycles, nesting deeper
// than PropertyListBounds::kMaxNesting, object kinds that have no PlistValue kind (null, fill,
// sets, unknown markers), keys that are not strings, integers wider than 64 bits, one-byte
// strings with bytes outside ASCII and repeated keys fail the whole read. Every value is kept as
// the file holds it, whatever XML could carry of it: an unpaired UTF-16 surrogate is held as the
// three bytes UTF-8 would give a surrogate (not well-formed UTF-8, which the XML writer refuses). Shared
// objects are read once per reference, so what a file unfolds into is budgeted: at most a few times the
// file's size in values and in bytes, and never past the shared bounds of PropertyListBounds. Time and memory
// are linear in what the budget lets through.
//
// Thread-safe: no shared state.
namespace BinaryPlistReader {

kt::Result<PlistValue> parse(std::span<const char> bytes);

}  // namespace BinaryPlistReader
