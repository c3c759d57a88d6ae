#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "Result.h"

// Cheap checks run over the raw bytes of a binary property list before libplist sees them. Debian's
// libplist 2.2 follows object references in a binary file without noticing cycles, unfolds
// shared objects into a copy per reference, and recurses once per level of nesting when it
// parses, frees or converts a tree; a file of a few hundred bytes can make it crash or take all
// memory. These checks refuse such input in time and memory linear in its size.
//
// Thread-safe: no shared state.
namespace PropertyListGuard {

// Limits, shared with the reader and the writer so that everything written can be read back.
inline constexpr int kMaxNesting = 512;                         // containers, the root one included
inline constexpr std::uint64_t kMaxNodes = 1u << 23;            // expanded nodes, whatever the file size
inline constexpr std::uint64_t kMaxExpandedBytes = 256u << 20;  // expanded string and data bytes

// True when the bytes start like a binary property list (what libplist takes as binary).
bool isBinary(std::span<const char> bytes);

// What the walk over a binary file learnt beyond its being safe to hand to libplist.
struct BinarySummary {
  // The number of nodes (values and dictionary keys) the parsed tree must hold: a tree that comes
  // back smaller than the file lost something a later write would drop for good.
  std::uint64_t nodes = 0;
  // libplist 2.2 hands back only the 64 bits of an integer, so a value with the top bit set is
  // either a negative 8-byte integer or a 16-byte one above INT64_MAX; when the file holds only
  // one of the two kinds, the bits alone tell.
  bool negativeIntegers = false;     // 8-byte integers below zero
  bool bigUnsignedIntegers = false;  // 16-byte integers above INT64_MAX
  // Dates that plist_get_date_val cannot give exactly: with a fraction of a second, or outside
  // the 32-bit seconds it squeezes them into.
  bool inexactDates = false;
};

// Walks the trailer, offset table and every object reachable from the top object, with bounds
// checks. Refuses cycles, nesting deeper than kMaxNesting, object kinds that have no PlistValue
// kind (null, fill, sets, unknown markers), dictionary keys that are not strings, UIDs wider than
// the 32 bits libplist 2.2 reads, and files whose shared objects would expand past a budget of a
// few times their objects and references.
kt::Result<BinarySummary> checkBinary(std::span<const char> bytes);

}  // namespace PropertyListGuard
