#include "BinaryPlistReader.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

#include "NSString.h"
#include "PropertyListBounds.h"

namespace BinaryPlistReader {

namespace {

using PropertyListBounds::kMaxNesting;
using PropertyListBounds::kMaxNodes;
using PropertyListBounds::kMaxPayloadBytes;

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;

std::uint64_t readBigEndian(const unsigned char* p, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    value = (value << 8) | p[i];
  }
  return value;
}

// An offset or reference of 1 to 8 bytes, read as one 8-byte load: both lie before the trailer,
// so the 8 bytes from either are inside the file.
std::uint64_t readWidth(const unsigned char* p, unsigned width) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::little) {
    word = __builtin_bswap64(word);
  }
  return word >> (64 - 8 * width);
}

class Reader {
 public:
  explicit Reader(std::span<const unsigned char> bytes)
      : bytes_(bytes),
        // Sharing lets a small file stand for a large tree. Honest writers share strings and
        // the odd container, so a few times the file's size is room enough; the shared bounds
        // cap it for every size.
        nodeBudget_(std::min<std::uint64_t>(kMaxNodes, 4 * std::uint64_t{bytes.size()} + 4096)),
        payloadBudget_(
            std::min<std::uint64_t>(kMaxPayloadBytes, 4 * std::uint64_t{bytes.size()} + (1u << 20))) {}

  kt::Result<PlistValue> run() {
    if (bytes_.size() < kHeaderSize + kTrailerSize + 1) {
      return refused("too short");
    }
    const unsigned char* trailer = bytes_.data() + bytes_.size() - kTrailerSize;
    offsetWidth_ = trailer[6];
    refWidth_ = trailer[7];
    objectCount_ = readBigEndian(trailer + 8, 8);
    const std::uint64_t top = readBigEndian(trailer + 16, 8);
    tableOffset_ = readBigEndian(trailer + 24, 8);
    const std::uint64_t tableEnd = bytes_.size() - kTrailerSize;
    if (offsetWidth_ < 1 || offsetWidth_ > 8 || refWidth_ < 1 || refWidth_ > 8) {
      return refused("bad offset or reference width");
    }
    if (tableOffset_ <= kHeaderSize || tableOffset_ > tableEnd) {
      return refused("offset table out of bounds");
    }
    // Every object takes at least one byte, so there cannot be more objects than bytes before
    // the table; this also bounds the memory of the cycle marks by the file's size.
    if (objectCount_ == 0 || objectCount_ > tableOffset_ - kHeaderSize ||
        objectCount_ > (tableEnd - tableOffset_) / offsetWidth_) {
      return refused("bad object count");
    }
    if (top >= objectCount_) {
      return refused("top object out of range");
    }
    onPath_.assign(objectCount_, false);
    PlistValue root;
    if (!value(top, 1, root)) {
      return refused(why_);
    }
    return root;
  }

 private:
  struct Object {
    unsigned type = 0;                  // the marker's high nibble
    unsigned low = 0;                   // its low nibble
    std::uint64_t length = 0;           // bytes, UTF-16 units, items or entries
    const unsigned char* at = nullptr;  // its payload or references
  };

  static tl::unexpected<kt::Error> refused(std::string_view why) {
    return kt::failure("binary property list refused: " + std::string(why));
  }

  bool fail(const char* why) {
    why_ = why;
    return false;
  }

  // Met once per object and once per key: kept inline, as the call's own cost is a good part of
  // what the checks take.
  [[gnu::always_inline]] bool parseObject(std::uint64_t index, Object& object) {
    std::uint64_t pos = readWidth(bytes_.data() + tableOffset_ + index * offsetWidth_, offsetWidth_);
    const std::uint64_t end = tableOffset_;
    if (pos < kHeaderSize || pos >= end) {
      return fail("object offset out of bounds");
    }
    const unsigned char marker = bytes_[pos++];
    object.type = marker >> 4;
    object.low = marker & 0xF;
    object.length = object.low;
    const unsigned type = object.type;
    // A length of 15 or more is written as an integer object after the marker.
    if ((type == 0x4 || type == 0x5 || type == 0x6 || type == 0xA || type == 0xD) && object.low == 0xF) {
      if (pos >= end || (bytes_[pos] >> 4) != 0x1 || (bytes_[pos] & 0xF) > 3) {
        return fail("bad length");
      }
      const unsigned width = 1u << (bytes_[pos] & 0xF);
      if (end - pos - 1 < width) {
        return fail("length out of bounds");
      }
      object.length = readBigEndian(bytes_.data() + pos + 1, width);
      pos += 1 + width;
    }
    // No length can exceed the file, which keeps the products below far from overflow.
    if (object.length > bytes_.size()) {
      return fail("length out of bounds");
    }
    std::uint64_t need = 0;
    switch (type) {
      case 0x0:
        if (marker != 0x08 && marker != 0x09) {
          return fail("null or fill object");
        }
        break;
      case 0x1:
        if (object.low > 4) {
          return fail("bad integer width");
        }
        need = 1u << object.low;
        break;
      case 0x2:
        if (object.low != 2 && object.low != 3) {
          return fail("bad real width");
        }
        need = 1u << object.low;
        break;
      case 0x3:
        if (marker != 0x33) {
          return fail("bad date");
        }
        need = 8;
        break;
      case 0x4:
      case 0x5:
        need = object.length;
        break;
      case 0x6:
        need = 2 * object.length;
        break;
      case 0x8:
        if (object.low != 0 && object.low != 1 && object.low != 3 && object.low != 7) {
          return fail("bad UID width");
        }
        need = object.low + 1;
        break;
      case 0xA:
        need = object.length * refWidth_;
        break;
      case 0xD:
        need = 2 * object.length * refWidth_;
        break;
      default:
        return fail("object of a kind property lists do not hold");
    }
    if (end - pos < need) {
      return fail("object out of bounds");
    }
    object.at = bytes_.data() + pos;
    return true;
  }

  bool countNode() {
    if (++nodes_ <= nodeBudget_) {
      return true;
    }
    return fail(nodeBudget_ == kMaxNodes ? "more than 524,288 values and keys"
                                         : "shared objects expand too far");
  }

  bool countPayload(std::uint64_t bytes) {
    payload_ += bytes;
    if (payload_ <= payloadBudget_) {
      return true;
    }
    return fail(payloadBudget_ == kMaxPayloadBytes ? "more than 48 MiB of strings and data"
                                                   : "shared strings or data expand too far");
  }

  std::uint64_t reference(const Object& container, std::uint64_t i) const {
    return readWidth(container.at + i * refWidth_, refWidth_);
  }

  // Checks and counts a one-byte string, whose bytes are then its UTF-8 as they stand.
  bool ascii(const Object& object) {
    // Eight bytes at a time: a byte of 0x80 or more sets its top bit in `high`.
    constexpr std::uint64_t kTopBits = 0x8080808080808080;
    std::uint64_t high = 0;
    const unsigned char* c = object.at;
    const unsigned char* end = object.at + object.length;
    for (; end - c >= 8; c += 8) {
      std::uint64_t word;
      std::memcpy(&word, c, sizeof word);
      high |= word;
    }
    for (; c != end; ++c) {
      high |= *c;
    }
    // Readers differ on what other bytes mean in this form (Latin-1, UTF-8, an error).
    if ((high & kTopBits) != 0) {
      return fail("a one-byte string with bytes outside ASCII");
    }
    return countPayload(object.length);
  }

  static std::string_view asciiText(const Object& object) {
    return {reinterpret_cast<const char*>(object.at), object.length};
  }

  // A UTF-16 string as UTF-8; an unpaired surrogate as the three bytes UTF-8 would give it, so
  // that the string is kept as the file has it and the writer can name it.
  bool utf16Text(const Object& object, std::string& out) {
    out.clear();
    out.reserve(object.length);
    for (std::uint64_t i = 0; i < object.length; ++i) {
      std::uint32_t unit = readBigEndian(object.at + 2 * i, 2);
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < object.length) {
        const std::uint32_t next = readBigEndian(object.at + 2 * i + 2, 2);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
          ++i;
        }
      }
      appendUtf8(out, unit);
    }
    return countPayload(out.size());
  }

  // Reads object `index` into `out`; `depth` counts the containers around and including it.
  bool value(std::uint64_t index, int depth, PlistValue& out) {
    Object object;
    if (!countNode() || !parseObject(index, object)) {
      return false;
    }
    const unsigned char* p = object.at;
    switch (object.type) {
      case 0x0:
        out = PlistValue(object.low == 0x9);
        return true;
      case 0x1:
        if (object.low == 4) {
          // 128 bits, signed: only values that fit 64 bits unsigned have a PlistInteger.
          if (readBigEndian(p, 8) != 0) {
            return fail("integer wider than 64 bits");
          }
          out = PlistValue(PlistInteger::fromUnsigned(readBigEndian(p + 8, 8)));
        } else if (object.low == 3) {
          out = PlistValue(PlistInteger(static_cast<std::int64_t>(readBigEndian(p, 8))));
        } else {
          out = PlistValue(PlistInteger(static_cast<std::int64_t>(readBigEndian(p, 1u << object.low))));
        }
        return true;
      case 0x2:
        if (object.low == 2) {
          out = PlistValue(
              static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(readBigEndian(p, 4)))));
        } else {
          out = PlistValue(std::bit_cast<double>(readBigEndian(p, 8)));
        }
        return true;
      case 0x3: {
        const double since2001 = std::bit_cast<double>(readBigEndian(p, 8));
        // XML spells the epoch one way: -0 is the same instant, read as 0 so that it writes and
        // reads back bit for bit.
        out = PlistValue(PlistDate{since2001 == 0 ? 0.0 : since2001});
        return true;
      }
      case 0x4: {
        if (!countPayload(object.length)) {
          return false;
        }
        PlistData data;
        data.bytes.assign(p, p + object.length);
        out = PlistValue(std::move(data));
        return true;
      }
      case 0x5:
        if (!ascii(object)) {
          return false;
        }
        out = PlistValue(std::string(asciiText(object)));
        return true;
      case 0x6: {
        std::string s;
        if (!utf16Text(object, s)) {
          return false;
        }
        out = PlistValue(std::move(s));
        return true;
      }
      case 0x8:
        // Written to XML as a one-key dictionary: counted as such, like the writer does, its
        // nesting too, so that what is read here can be saved.
        if (depth > kMaxNesting) {
          return fail("nested too deeply");
        }
        if (!countNode() || !countNode() || !countPayload(6)) {
          return false;
        }
        out = PlistValue(PlistUid{readBigEndian(p, object.low + 1)});
        return true;
      default:
        return container(index, object, depth, out);
    }
  }

  bool container(std::uint64_t index, const Object& object, int depth, PlistValue& out) {
    if (depth > kMaxNesting) {
      return fail("nested too deeply");
    }
    if (onPath_[index]) {
      return fail("an object refers to itself");
    }
    // Each item is a node at least: refuse before making room for more than the budget holds.
    const std::uint64_t items = object.type == 0xD ? 2 * object.length : object.length;
    if (items > nodeBudget_ - std::min(nodes_, nodeBudget_)) {
      nodes_ += items;
      return countNode();
    }
    onPath_[index] = true;
    const bool done = object.type == 0xA ? array(object, depth, out) : dictionary(object, depth, out);
    onPath_[index] = false;
    return done;
  }

  bool array(const Object& object, int depth, PlistValue& out) {
    PlistArray items(object.length);
    for (std::uint64_t i = 0; i < object.length; ++i) {
      const std::uint64_t child = reference(object, i);
      if (child >= objectCount_) {
        return fail("object reference out of range");
      }
      if (!value(child, depth + 1, items[i])) {
        return false;
      }
    }
    out = PlistValue(std::move(items));
    return true;
  }

  bool dictionary(const Object& object, int depth, PlistValue& out) {
    PlistDictionary entries;
    std::string key;  // a UTF-16 key, decoded
    // Writers leave keys in ascending or descending order: hinting the end that the last key went
    // to costs one comparison a key for either; keys in any other order cost a lookup.
    bool descending = false;
    for (std::uint64_t i = 0; i < object.length; ++i) {
      const std::uint64_t keyIndex = reference(object, i);
      const std::uint64_t valueIndex = reference(object, object.length + i);
      if (keyIndex >= objectCount_ || valueIndex >= objectCount_) {
        return fail("object reference out of range");
      }
      Object keyObject;
      if (!countNode() || !parseObject(keyIndex, keyObject)) {
        return false;
      }
      if (keyObject.type != 0x5 && keyObject.type != 0x6) {
        return fail("dictionary key is not a string");
      }
      const std::size_t before = entries.size();
      const auto hint = descending ? entries.begin() : entries.end();
      PlistDictionary::iterator placed;
      if (keyObject.type == 0x5) {
        if (!ascii(keyObject)) {
          return false;
        }
        // Made in its entry straight from the file's bytes.
        placed = entries.emplace_hint(hint, std::piecewise_construct,
                                      std::forward_as_tuple(asciiText(keyObject)), std::forward_as_tuple());
      } else {
        if (!utf16Text(keyObject, key)) {
          return false;
        }
        placed = entries.emplace_hint(hint, std::move(key), PlistValue());
      }
      // An entry with that key was there already: the map kept it and left the dictionary as it was.
      if (entries.size() == before) {
        return fail("a duplicate dictionary key");
      }
      descending = placed == entries.begin() && before > 0;
      if (!value(valueIndex, depth + 1, placed->second)) {
        return false;
      }
    }
    out = dictionaryOrUid(std::move(entries));
    return true;
  }

  std::span<const unsigned char> bytes_;
  const std::uint64_t nodeBudget_;
  const std::uint64_t payloadBudget_;
  unsigned offsetWidth_ = 0;
  unsigned refWidth_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t tableOffset_ = 0;
  // The containers being read, from the top object down to the current one: meeting one again
  // is a cycle.
  std::vector<bool> onPath_;
  std::uint64_t nodes_ = 0;
  std::uint64_t payload_ = 0;
  const char* why_ = "";
};

}  // namespace

kt::Result<PlistValue> parse(std::span<const char> bytes) {
  return Reader({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}).run();
}

}  // namespace BinaryPlistReader
