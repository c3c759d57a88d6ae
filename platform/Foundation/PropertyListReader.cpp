#include "PropertyListReader.h"

#include <bit>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "PlistNode.h"
#include "PropertyListGuard.h"
#include "RegularFile.h"
#include "XmlPlistReader.h"

namespace PropertyListReader {

static_assert(kMaxNesting == PropertyListGuard::kMaxNesting);

namespace {

using PropertyListGuard::BinarySummary;

// The marker byte and payload of a lone scalar node in libplist's own binary encoding. Its
// single object sits right after the 8-byte header. A few microseconds a call: the last resort.
std::string binaryOfScalar(plist_t node) {
  std::string binary = plistNodeToBinary(node);
  return binary.size() > 8 ? binary.substr(8) : std::string();
}

// Where `key` goes in `entries`: the entry at or after it, for emplace_hint. Keys in ascending or
// descending order (as writers leave them) cost constant time, any other order a lookup. The
// entry found holds `key` itself when the key is there already.
PlistDictionary::iterator placeFor(PlistDictionary& entries, std::string_view key) {
  if (entries.empty() || entries.rbegin()->first < key) {
    return entries.end();
  }
  if (key < entries.begin()->first) {
    return entries.begin();
  }
  return entries.lower_bound(key);
}

// Turns libplist's tree of a binary file into a PlistValue, counting the nodes it meets (values
// and keys). Where libplist's getters lose information, the guard's summary of the file says
// what the bits mean; only files it cannot settle pay for re-encoding a node.
class BinaryConverter {
 public:
  explicit BinaryConverter(const BinarySummary& summary) : summary_(summary) {}

  // Converts `node` into `out`; `depth` counts the containers around and including it.
  bool convert(plist_t node, int depth, PlistValue& out) {
    ++nodes_;
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        std::uint8_t value = 0;
        plist_get_bool_val(node, &value);
        out = PlistValue(value != 0);
        return true;
      }
      case PLIST_UINT:
        return integer(node, out);
      case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        out = PlistValue(value);
        return true;
      }
      case PLIST_STRING: {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        out = PlistValue(text ? std::string(text, length) : std::string());
        return true;
      }
      case PLIST_DATA: {
        std::uint64_t length = 0;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &length));
        PlistData data;
        if (bytes) {
          data.bytes.assign(bytes, bytes + length);
        }
        out = PlistValue(std::move(data));
        return true;
      }
      case PLIST_DATE:
        return date(node, out);
      case PLIST_UID: {
        std::uint64_t value = 0;
        plist_get_uid_val(node, &value);
        out = PlistValue(PlistUid{value});
        return true;
      }
      case PLIST_ARRAY:
        return depth <= kMaxNesting ? array(node, depth, out) : fail("nested too deeply");
      case PLIST_DICT:
        return depth <= kMaxNesting ? dictionary(node, depth, out) : fail("nested too deeply");
      case PLIST_KEY:
      case PLIST_NONE:
        break;
    }
    // Anything else would be lost on the next write, so the whole read fails instead.
    return fail("a value of a kind property lists do not hold");
  }

  std::uint64_t nodes() const { return nodes_; }
  const std::string& error() const { return error_; }

 private:
  // libplist 2.2 keeps an integer's width beside its 64 bits (8 for signed, 16 for values above
  // INT64_MAX) but its getters hand back only the bits, so -1 and UINT64_MAX look the same. When
  // the file holds both kinds, its binary writer tells them apart: 0x13 marks an 8-byte signed
  // integer, 0x14 a 16-byte one.
  bool integer(plist_t node, PlistValue& out) {
    std::uint64_t bits = 0;
    plist_get_uint_val(node, &bits);
    if (bits <= static_cast<std::uint64_t>(INT64_MAX) || !summary_.bigUnsignedIntegers) {
      out = PlistValue(PlistInteger(static_cast<std::int64_t>(bits)));
      return true;
    }
    if (!summary_.negativeIntegers) {
      out = PlistValue(PlistInteger::fromUnsigned(bits));
      return true;
    }
    std::string object = binaryOfScalar(node);
    const unsigned marker = object.empty() ? 0 : static_cast<unsigned char>(object[0]);
    if (marker == 0x13) {
      out = PlistValue(PlistInteger(static_cast<std::int64_t>(bits)));
    } else if (marker == 0x14) {
      out = PlistValue(PlistInteger::fromUnsigned(bits));
    } else {
      return fail("cannot tell the sign of an integer");
    }
    return true;
  }

  // plist_get_date_val squeezes the date into 32-bit seconds (dates past 2069 come back wrong) and
  // whole microseconds; the binary encoding carries the double libplist holds.
  bool date(plist_t node, PlistValue& out) {
    if (!summary_.inexactDates) {
      std::int32_t seconds = 0;
      std::int32_t microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      out = PlistValue(PlistDate{static_cast<double>(seconds)});
      return true;
    }
    std::string object = binaryOfScalar(node);
    if (object.size() < 9 || static_cast<unsigned char>(object[0]) != 0x33) {
      return fail("unreadable date");
    }
    std::uint64_t bits = 0;
    for (int i = 1; i <= 8; ++i) {
      bits = (bits << 8) | static_cast<unsigned char>(object[static_cast<std::size_t>(i)]);
    }
    out = PlistValue(PlistDate{std::bit_cast<double>(bits)});
    return true;
  }

  bool array(plist_t node, int depth, PlistValue& out) {
    PlistArray items;
    items.reserve(plist_array_get_size(node));
    plist_array_iter iter = nullptr;
    plist_array_new_iter(node, &iter);
    // The iterator is plain malloc'd memory (libplist 2.2 has no function to free it).
    std::unique_ptr<void, void (*)(void*)> ownedIter(iter, std::free);
    for (;;) {
      plist_t item = nullptr;
      plist_array_next_item(node, iter, &item);
      if (!item) {
        break;
      }
      if (!convert(item, depth + 1, items.emplace_back())) {
        return false;
      }
    }
    out = PlistValue(std::move(items));
    return true;
  }

  bool dictionary(plist_t node, int depth, PlistValue& out) {
    PlistDictionary entries;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(node, &iter);
    std::unique_ptr<void, void (*)(void*)> ownedIter(iter, std::free);
    for (;;) {
      char* rawKey = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(node, iter, &rawKey, &item);
      // plist_dict_next_item hands over a malloc'd copy of the key.
      std::unique_ptr<char, void (*)(void*)> ownedKey(rawKey, std::free);
      if (!item) {
        break;
      }
      if (!rawKey) {
        return fail("dictionary entry without a key");
      }
      ++nodes_;
      const std::string_view key(rawKey);
      auto place = placeFor(entries, key);
      if (place != entries.end() && place->first == key) {
        return fail("duplicate key \"" + std::string(key) + "\"");
      }
      PlistValue& slot = entries.emplace_hint(place, key, PlistValue())->second;
      if (!convert(item, depth + 1, slot)) {
        return false;
      }
    }
    out = dictionaryOrUid(std::move(entries));
    return true;
  }

  bool fail(std::string why) {
    error_ = "property list: " + std::move(why);
    return false;
  }

  const BinarySummary& summary_;
  std::uint64_t nodes_ = 0;
  std::string error_;
};

kt::Result<PlistValue> parseBinary(std::span<const char> bytes) {
  auto summary = PropertyListGuard::checkBinary(bytes);
  if (!summary) {
    return tl::unexpected(summary.error());
  }
  plist_t raw = nullptr;
  plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
  // libplist 2.2 reports a parse failure only by leaving the root null.
  PlistNode root(raw);
  if (!root) {
    return kt::failure("not a property list");
  }
  BinaryConverter converter(*summary);
  PlistValue value;
  if (!converter.convert(root.get(), 1, value)) {
    return kt::failure(converter.error());
  }
  if (converter.nodes() != summary->nodes) {
    return kt::failure("property list: libplist dropped or replaced entries");
  }
  return value;
}

}  // namespace

kt::Result<PlistValue> parse(std::span<const char> bytes) {
  if (bytes.empty()) {
    return kt::failure("property list: empty");
  }
  if (bytes.size() > kMaxFileSize) {
    return kt::failure("property list: larger than 64 MiB");
  }
  return PropertyListGuard::isBinary(bytes) ? parseBinary(bytes) : XmlPlistReader::parse(bytes);
}

kt::Result<PlistDictionary> parseDictionary(std::span<const char> bytes) {
  auto value = parse(bytes);
  if (!value) {
    return tl::unexpected(value.error());
  }
  auto* dictionary = value->get<PlistDictionary>();
  if (!dictionary) {
    return kt::failure("property list: the root is not a dictionary");
  }
  return std::move(*dictionary);
}

kt::Result<FileContents> readDictionaryFile(const std::string& path) {
  auto file = kt::readRegularFile(path, kMaxFileSize);
  if (!file) {
    return tl::unexpected(file.error());
  }
  auto dictionary = parseDictionary(file->bytes);
  if (!dictionary) {
    return tl::unexpected(kt::Error{path + ": " + dictionary.error().message, 0});
  }
  return FileContents{std::move(*dictionary), std::move(file->file)};
}

}  // namespace PropertyListReader
