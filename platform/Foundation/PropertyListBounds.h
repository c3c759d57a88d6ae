#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The bounds every property list we read or write stays within, shared by the readers
// (XmlPlistReader, BinaryPlistReader) and the writer (PropertyListWriter): the writer refuses a
// tree that the readers would refuse, so a save never leaves a file that cannot be read again.
// Together they keep the memory a read takes to a few times the file's size (at most about 256
// MiB for a file at the size cap) and its time linear in the file.
//
// Thread-safe: constants and pure functions.
namespace PropertyListBounds {

inline constexpr std::size_t kMaxFileSize = 64u << 20;  // a file read, and the XML written
inline constexpr int kMaxNesting = 512;                 // containers, the root one included
// Values and dictionary keys in the tree; a UID counts as the three nodes of the dictionary
// that spells it in XML.
inline constexpr std::uint64_t kMaxNodes = 1u << 19;
// Bytes of strings, keys and data in the tree (UTF-8, after decoding).
inline constexpr std::uint64_t kMaxPayloadBytes = 48u << 20;

// True when the bytes start like a binary property list.
bool isBinary(std::span<const char> bytes);

// What a tree holds, counted alike by the readers and the writer.
class TreeCount {
 public:
  // False once the tree holds more than the bounds allow; `exceeded` then says which.
  bool addNode() { return ++nodes_ <= kMaxNodes; }
  bool addPayload(std::uint64_t bytes) {
    payload_ += bytes;
    return payload_ <= kMaxPayloadBytes;
  }
  const char* exceeded() const {
    return nodes_ > kMaxNodes ? "more than 524,288 values and keys" : "more than 48 MiB of strings and data";
  }

 private:
  std::uint64_t nodes_ = 0;
  std::uint64_t payload_ = 0;
};

}  // namespace PropertyListBounds
