#include "PropertyListGuard.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace PropertyListGuard {

namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;

std::uint64_t readBigEndian(const unsigned char* p, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    value = (value << 8) | p[i];
  }
  return value;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b, std::uint64_t cap) {
  return (a >= cap || b >= cap - a) ? cap : a + b;
}

tl::unexpected<kt::Error> refuse(const char* why) {
  return kt::failure(std::string("binary property list refused: ") + why);
}

// One pass over a binary property list (the "bplist00" format): a header, the objects, a table
// of object offsets and a 32-byte trailer giving the table's place, the widths of offsets and
// object references, the object count and the top object.
class BinaryScan {
 public:
  explicit BinaryScan(std::span<const unsigned char> bytes) : bytes_(bytes) {}

  kt::Result<BinarySummary> run() {
    if (bytes_.size() < kHeaderSize + kTrailerSize + 1) {
      return refuse("too short");
    }
    const unsigned char* trailer = bytes_.data() + bytes_.size() - kTrailerSize;
    offsetWidth_ = trailer[6];
    refWidth_ = trailer[7];
    objectCount_ = readBigEndian(trailer + 8, 8);
    std::uint64_t top = readBigEndian(trailer + 16, 8);
    tableOffset_ = readBigEndian(trailer + 24, 8);
    std::uint64_t tableEnd = bytes_.size() - kTrailerSize;
    if (offsetWidth_ < 1 || offsetWidth_ > 8 || refWidth_ < 1 || refWidth_ > 8) {
      return refuse("bad offset or reference width");
    }
    if (tableOffset_ <= kHeaderSize || tableOffset_ > tableEnd) {
      return refuse("offset table out of bounds");
    }
    // Every object takes at least one byte, so there cannot be more objects than bytes before
    // the table; this also bounds the memory of the walk below by the file's size.
    if (objectCount_ == 0 || objectCount_ > tableOffset_ - kHeaderSize ||
        objectCount_ > (tableEnd - tableOffset_) / offsetWidth_) {
      return refuse("bad object count");
    }
    if (top >= objectCount_) {
      return refuse("top object out of range");
    }
    return walk(top);
  }

 private:
  struct Object {
    unsigned char marker = 0;
    std::uint64_t payload = 0;     // bytes of string or data it expands to
    std::uint64_t refsOffset = 0;  // where its object references (or its string's bytes) start
    std::uint64_t refCount = 0;    // references: an array's items, a dictionary's keys and values
    std::uint64_t keyCount = 0;    // the leading references that must be strings
    bool container = false;
  };

  struct Frame {
    std::uint64_t index;
    Object object;
    std::uint64_t next = 0;
    std::uint64_t nodes = 1;
    std::uint64_t bytes = 0;
  };

  static constexpr std::uint32_t kUnvisited = 0;
  static constexpr std::uint32_t kOnStack = UINT32_MAX;

  std::uint64_t offsetOf(std::uint64_t index) const {
    return readBigEndian(bytes_.data() + tableOffset_ + index * offsetWidth_, offsetWidth_);
  }

  static bool isString(unsigned char marker) { return (marker >> 4) == 0x5 || (marker >> 4) == 0x6; }

  kt::Result<Object> parseObject(std::uint64_t index) const {
    std::uint64_t pos = offsetOf(index);
    const std::uint64_t end = tableOffset_;
    if (pos < kHeaderSize || pos >= end) {
      return refuse("object offset out of bounds");
    }
    Object object;
    object.marker = bytes_[pos++];
    const unsigned type = object.marker >> 4;
    const unsigned low = object.marker & 0xF;

    // A length of 15 or more is written as an integer object after the marker.
    std::uint64_t length = low;
    if ((type == 0x4 || type == 0x5 || type == 0x6 || type == 0xA || type == 0xD) && low == 0xF) {
      if (pos >= end || (bytes_[pos] >> 4) != 0x1 || (bytes_[pos] & 0xF) > 3) {
        return refuse("bad length");
      }
      unsigned width = 1u << (bytes_[pos] & 0xF);
      if (end - pos - 1 < width) {
        return refuse("length out of bounds");
      }
      length = readBigEndian(bytes_.data() + pos + 1, width);
      pos += 1 + width;
    }
    // No length can exceed the file, which keeps the products below far from overflow.
    if (length > bytes_.size()) {
      return refuse("length out of bounds");
    }

    std::uint64_t need = 0;
    switch (type) {
      case 0x0:
        if (object.marker != 0x08 && object.marker != 0x09) {
          return refuse("null or fill object");
        }
        break;
      case 0x1:
        if (low > 4) {
          return refuse("bad integer width");
        }
        need = 1u << low;
        // libplist keeps the low 64 bits of a 16-byte integer and drops the rest unseen.
        if (low == 4 && end - pos >= 16 && readBigEndian(bytes_.data() + pos, 8) != 0) {
          return refuse("integer wider than 64 bits");
        }
        break;
      case 0x2:
        if (low != 2 && low != 3) {
          return refuse("bad real width");
        }
        need = 1u << low;
        break;
      case 0x3:
        if (object.marker != 0x33) {
          return refuse("bad date");
        }
        need = 8;
        break;
      case 0x4:
      case 0x5:
        need = length;
        object.payload = length;
        break;
      case 0x6:
        need = 2 * length;
        object.payload = 3 * length;  // UTF-16 units become up to three bytes of UTF-8
        break;
      case 0x8:
        if (low != 0 && low != 1 && low != 3) {
          return refuse(low == 7 ? "UID wider than 32 bits" : "bad UID width");
        }
        need = low + 1;
        break;
      case 0xA:
        object.container = true;
        object.refCount = length;
        need = length * refWidth_;
        break;
      case 0xD:
        object.container = true;
        object.refCount = 2 * length;
        object.keyCount = length;
        need = 2 * length * refWidth_;
        break;
      default:
        return refuse("object of a kind property lists do not hold");
    }
    if (end - pos < need) {
      return refuse("object out of bounds");
    }
    object.refsOffset = pos;
    return object;
  }

  kt::Result<BinarySummary> walk(std::uint64_t top) {
    memo_.assign(objectCount_, Memo{});
    std::uint64_t visitedObjects = 1;
    std::uint64_t visitedRefs = 0;

    auto topObject = parseObject(top);
    if (!topObject) {
      return tl::unexpected(topObject.error());
    }
    if (!topObject->container) {
      if (auto text = checkUtf16(*topObject); !text) {
        return tl::unexpected(text.error());
      }
      note(*topObject);
      summary_.nodes = 1;
      return summary_;
    }
    std::vector<Frame> stack;
    memo_[top].nodes = kOnStack;
    stack.push_back(Frame{top, *topObject});

    std::uint64_t topNodes = 1;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.object.refCount) {
        std::uint64_t nodes = frame.nodes;
        std::uint64_t bytes = frame.bytes;
        memo_[frame.index] = Memo{static_cast<std::uint32_t>(nodes), static_cast<std::uint32_t>(bytes)};
        stack.pop_back();
        if (stack.empty()) {
          topNodes = nodes;
        } else if (auto added = addChild(stack.back(), nodes, bytes); !added) {
          return tl::unexpected(added.error());
        }
        continue;
      }

      bool isKey = frame.next < frame.object.keyCount;
      std::uint64_t child =
          readBigEndian(bytes_.data() + frame.object.refsOffset + frame.next * refWidth_, refWidth_);
      ++frame.next;
      ++visitedRefs;
      if (child >= objectCount_) {
        return refuse("object reference out of range");
      }
      const Memo memo = memo_[child];
      if (memo.nodes == kOnStack) {
        return refuse("an object refers to itself");
      }
      if (memo.nodes != kUnvisited) {
        if (isKey) {
          auto object = parseObject(child);
          if (!object) {
            return tl::unexpected(object.error());
          }
          if (auto key = checkKey(*object); !key) {
            return tl::unexpected(key.error());
          }
        }
        if (auto added = addChild(frame, memo.nodes, memo.payload); !added) {
          return tl::unexpected(added.error());
        }
        continue;
      }

      auto object = parseObject(child);
      if (!object) {
        return tl::unexpected(object.error());
      }
      ++visitedObjects;
      note(*object);
      if (auto text = checkUtf16(*object); !text) {
        return tl::unexpected(text.error());
      }
      if (isKey) {
        if (auto key = checkKey(*object); !key) {
          return tl::unexpected(key.error());
        }
      }
      if (object->container) {
        if (stack.size() >= static_cast<std::size_t>(kMaxNesting)) {
          return refuse("nested too deeply");
        }
        memo_[child].nodes = kOnStack;
        stack.push_back(Frame{child, *object});  // `frame` is not used past this point
        continue;
      }
      memo_[child] =
          Memo{1, static_cast<std::uint32_t>(std::min<std::uint64_t>(object->payload, kMaxExpandedBytes))};
      if (auto added = addChild(frame, 1, memo_[child].payload); !added) {
        return tl::unexpected(added.error());
      }
    }

    // Sharing leaves costs nothing (each reference is one node either way); only shared
    // containers multiply. Honest writers share containers rarely, so a few times the objects and
    // references is room enough.
    std::uint64_t budget = std::min<std::uint64_t>(kMaxNodes, 4 * (visitedObjects + visitedRefs) + 4096);
    if (topNodes > budget) {
      return refuse("shared objects expand too far");
    }
    summary_.nodes = topNodes;
    return summary_;
  }

  // Notes the integers and dates the reader cannot read from libplist's tree alone.
  void note(const Object& object) {
    const unsigned char* payload = bytes_.data() + object.refsOffset;
    if (object.marker == 0x13 && (payload[0] & 0x80) != 0) {
      summary_.negativeIntegers = true;
    } else if (object.marker == 0x14 && (payload[8] & 0x80) != 0) {
      summary_.bigUnsignedIntegers = true;
    } else if (object.marker == 0x33) {
      double seconds = std::bit_cast<double>(readBigEndian(payload, 8));
      if (!(seconds >= INT32_MIN && seconds <= INT32_MAX && seconds == std::trunc(seconds))) {
        summary_.inexactDates = true;
      }
    }
  }

  // A key must be a string, and one without NUL characters: libplist hands keys over as C
  // strings, so "a\0b" would come back as "a".
  kt::Result<void> checkKey(const Object& object) const {
    if (!isString(object.marker)) {
      return refuse("dictionary key is not a string");
    }
    const unsigned char* text = bytes_.data() + object.refsOffset;
    bool utf16 = (object.marker >> 4) == 0x6;
    std::uint64_t size = utf16 ? object.payload / 3 * 2 : object.payload;
    for (std::uint64_t i = 0; i < size; i += utf16 ? 2 : 1) {
      if (text[i] == 0 && (!utf16 || text[i + 1] == 0)) {
        return refuse("dictionary key holds a NUL character");
      }
    }
    return {};
  }

  // libplist drops unpaired surrogates from UTF-16 strings without a word, which would change a
  // key or a value behind our back.
  kt::Result<void> checkUtf16(const Object& object) const {
    if ((object.marker >> 4) != 0x6) {
      return {};
    }
    const unsigned char* text = bytes_.data() + object.refsOffset;
    const std::uint64_t units = object.payload / 3;
    for (std::uint64_t i = 0; i < units; ++i) {
      unsigned unit = (unsigned{text[2 * i]} << 8) | text[2 * i + 1];
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
        unsigned next = (unsigned{text[2 * i + 2]} << 8) | text[2 * i + 3];
        if (next >= 0xDC00 && next <= 0xDFFF) {
          ++i;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        return refuse("string with an unpaired UTF-16 surrogate");
      }
    }
    return {};
  }

  static kt::Result<void> addChild(Frame& parent, std::uint64_t nodes, std::uint64_t bytes) {
    parent.nodes = saturatingAdd(parent.nodes, nodes, kMaxNodes + 1);
    parent.bytes = saturatingAdd(parent.bytes, bytes, kMaxExpandedBytes + 1);
    if (parent.nodes > kMaxNodes) {
      return refuse("shared objects expand too far");
    }
    if (parent.bytes > kMaxExpandedBytes) {
      return refuse("shared strings or data expand too far");
    }
    return {};
  }

  std::span<const unsigned char> bytes_;
  unsigned offsetWidth_ = 0;
  unsigned refWidth_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t tableOffset_ = 0;
  // Per object: its expanded node count once walked (kUnvisited, or kOnStack while it is being
  // walked, which is how a cycle shows), and its expanded string and data bytes.
  struct Memo {
    std::uint32_t nodes = kUnvisited;
    std::uint32_t payload = 0;
  };
  std::vector<Memo> memo_;
  BinarySummary summary_;
};

}  // namespace

bool isBinary(std::span<const char> bytes) {
  return bytes.size() >= kHeaderSize && std::memcmp(bytes.data(), "bplist00", kHeaderSize) == 0;
}

kt::Result<BinarySummary> checkBinary(std::span<const char> bytes) {
  return BinaryScan({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}).run();
}

}  // namespace PropertyListGuard
