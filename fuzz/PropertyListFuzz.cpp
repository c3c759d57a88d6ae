#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Foundation/PropertyListBounds.h"
#include "Foundation/PropertyListReader.h"
#include "Foundation/PropertyListWriter.h"
#include "FuzzTargets.h"

namespace kt::fuzz {

namespace {

// The kind's number indexes the table, so the names must keep the order of the kinds, with one for
// each.
std::string kindName(const PlistValue& v) {
  static constexpr const char* kNames[] = {"boolean", "integer", "real",  "string",    "data",
                                           "date",    "uid",     "array", "dictionary"};
  return kNames[static_cast<int>(v.kind())];
}

// Where `reread` (read back from the XML written for `original`) differs from it, or nothing.
// Reals compare bit for bit: the writer refuses the NaNs it could not give back. Dates compare
// with the date as the writer writes it, floored and clamped (PropertyListWriter::xmlDate).
std::optional<std::string> firstDifference(const PlistValue& original, const PlistValue& reread,
                                           const std::string& where) {
  if (original.kind() != reread.kind()) {
    return where + ": " + kindName(original) + " read back as " + kindName(reread);
  }
  if (auto* d = original.get<double>()) {
    if (std::bit_cast<std::uint64_t>(*d) != std::bit_cast<std::uint64_t>(*reread.get<double>())) {
      return where + ": real changed";
    }
    return std::nullopt;
  }
  if (auto* date = original.get<PlistDate>()) {
    const auto written = PropertyListWriter::xmlDate(*date);
    if (!written || std::bit_cast<std::uint64_t>(written->secondsSince2001) !=
                        std::bit_cast<std::uint64_t>(reread.get<PlistDate>()->secondsSince2001)) {
      return where + ": date changed";
    }
    return std::nullopt;
  }
  if (auto* items = original.get<PlistArray>()) {
    const auto& back = *reread.get<PlistArray>();
    if (items->size() != back.size()) {
      return where + ": array of " + std::to_string(items->size()) + " read back with " +
             std::to_string(back.size());
    }
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (auto diff = firstDifference((*items)[i], back[i], where + "[" + std::to_string(i) + "]")) {
        return diff;
      }
    }
    return std::nullopt;
  }
  if (auto* entries = original.get<PlistDictionary>()) {
    const auto& back = *reread.get<PlistDictionary>();
    if (entries->size() != back.size()) {
      return where + ": dictionary of " + std::to_string(entries->size()) + " read back with " +
             std::to_string(back.size());
    }
    for (auto a = entries->begin(), b = back.begin(); a != entries->end(); ++a, ++b) {
      if (a->first != b->first) {
        return where + ": key \"" + a->first + "\" read back as \"" + b->first + "\"";
      }
      if (auto diff = firstDifference(a->second, b->second, where + "/" + a->first)) {
        return diff;
      }
    }
    return std::nullopt;
  }
  if (original != reread) {
    return where + ": " + kindName(original) + " changed";
  }
  return std::nullopt;
}

// A refusal the writer may give: a value XML cannot carry, named by its key path, or a tree past
// the shared bounds.
void checkRefusal(const kt::Error& error) {
  const bool named = error.message.find(" cannot be written as XML: ") != std::string::npos ||
                     error.message.find(" would read back as a UID") != std::string::npos;
  if (!(error.code == EILSEQ && named) && error.code != EFBIG) {
    fail("a refusal that says neither too large nor what cannot be written where: " + error.message);
  }
}

// Makes a dictionary of every kind of value from the fuzzer's bytes, reading them as choices;
// past the end every choice is 0, which ends each container.
class Generator {
 public:
  explicit Generator(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Takes a count from 0 to 7, then a key and a value for each entry. A repeated key replaces the
  // earlier value, so the result can hold fewer entries than the count.
  PlistDictionary dictionary() {
    PlistDictionary entries;
    if (!container()) {
      return entries;
    }
    for (unsigned n = byte() % 8; n > 0; --n) {
      // The key is drawn in a statement of its own because C++ does not fix the order in which
      // arguments are evaluated; drawing both in the call could spend the bytes differently
      // between compilers.
      std::string key = text();
      entries.insert_or_assign(std::move(key), value());
    }
    return entries;
  }

 private:
  std::uint8_t byte() { return pos_ < bytes_.size() ? bytes_[pos_++] : 0; }

  // Containers in all stay a little past the writer's nesting limit: enough to meet it from either
  // side, while a tree far deeper than any reader makes would only exhaust the stack of the
  // recursive copies and destructors.
  bool container() { return ++containers_ <= PropertyListBounds::kMaxNesting + 88; }

  // The first byte becomes the most significant: with only 01 02 left, the result is
  // 0x0102000000000000.
  std::uint64_t bits() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
      v = (v << 8) | byte();
    }
    return v;
  }

  // Mostly text XML can carry, where escaping and encodings are at stake; now and then a raw
  // byte, which may make it text that XML cannot carry.
  std::string text() {
    static constexpr std::string_view kPieces[] = {"a",
                                                   "Z",
                                                   "0",
                                                   " ",
                                                   "\t",
                                                   "\n",
                                                   "\r",
                                                   "\r\n",
                                                   "&",
                                                   "<",
                                                   ">",
                                                   "]]>",
                                                   "\"",
                                                   "'",
                                                   "&amp;",
                                                   "&#1;",
                                                   "CF$UID",
                                                   "\xC3\xA9",
                                                   "\xE4\xB8\xAD",
                                                   "\xF0\x9F\x98\x80",
                                                   "\xEF\xBB\xBF",
                                                   "\xEF\xBF\xBD",
                                                   "<!--",
                                                   "-->",
                                                   "<key>",
                                                   "\x7F"};
    std::string out;
    for (unsigned n = byte() % 12; n > 0; --n) {
      // Of the 256 choices, 240 pick a piece by remainder, so 42 gives 42 % 26 = 16, the piece
      // CF$UID; the other 16 take the next byte as it is.
      const std::uint8_t choice = byte();
      if (choice < 240) {
        out.append(kPieces[choice % std::size(kPieces)]);
      } else {
        out += static_cast<char>(byte());
      }
    }
    return out;
  }

  PlistValue value() {
    switch (byte() % 11) {
      case 0:
        return PlistValue(byte() % 2 == 1);
      case 1: {
        const std::uint64_t v = bits();
        // The narrow cast keeps the last of the eight bytes read, as a signed number: FF there
        // gives -1. The other cases reach the full signed range, unsigned values above INT64_MAX
        // and the two signed extremes.
        switch (byte() % 4) {
          case 0:
            return PlistValue(static_cast<std::int64_t>(static_cast<std::int8_t>(v)));
          case 1:
            return PlistValue(static_cast<std::int64_t>(v));
          case 2:
            return PlistValue(PlistInteger::fromUnsigned(v));
          default:
            return PlistValue(byte() % 2 ? INT64_MIN : INT64_MAX);
        }
      }
      case 2: {
        static constexpr double kReals[] = {0.0, -0.0, 0.1, 1e300, 5e-324, -2.5, HUGE_VAL, -HUGE_VAL};
        // Below 128 a listed real is taken, 9 giving 9 % 8 = 1 and so -0.0; 128 to 139 give a NaN,
        // negated when the choice is even; the rest read eight raw bytes.
        const std::uint8_t choice = byte();
        if (choice < 128) {
          return PlistValue(kReals[choice % std::size(kReals)]);
        }
        if (choice < 140) {
          return PlistValue(choice % 2 ? std::nan("") : -std::nan(""));
        }
        return PlistValue(std::bit_cast<double>(bits()));
      }
      case 3:
        return PlistValue(text());
      case 4: {
        PlistData data;
        for (unsigned n = byte() % 64; n > 0; --n) {
          data.bytes.push_back(byte());
        }
        return PlistValue(std::move(data));
      }
      case 5: {
        // Whole seconds within the years 1 to 9999 mostly, any double now and then.
        const std::uint8_t choice = byte();
        if (choice < 200) {
          // Seconds counted from the start of 2001: kFirst is the start of year 1 and kSpan the
          // length of 9999 years. The remainder lies between 0 and kSpan - 1, so the sum stays
          // within those years and is small enough for a double to hold exactly.
          constexpr std::int64_t kFirst = -63113904000, kSpan = 315537897600;
          return PlistValue(
              PlistDate{static_cast<double>(kFirst + static_cast<std::int64_t>(bits() % kSpan))});
        }
        return PlistValue(PlistDate{std::bit_cast<double>(bits())});
      }
      case 6:
        return PlistValue(PlistUid{bits()});
      case 7: {
        PlistArray items;
        // When container() refuses, the array stays empty and no count byte is taken.
        for (unsigned n = container() ? byte() % 8 : 0; n > 0; --n) {
          items.push_back(value());
        }
        return PlistValue(std::move(items));
      }
      case 8:
        return PlistValue(dictionary());
      case 9: {
        // A chain of arrays, to meet the nesting limit from either side.
        PlistValue v = value();
        // One byte asks for up to 255 * 3 = 765 levels, each wrapping the value so far in a
        // one-item array. Testing n first keeps a finished chain from using up another container.
        for (unsigned n = byte() * 3u; n > 0 && container(); --n) {
          PlistArray outer;
          outer.push_back(std::move(v));
          v = PlistValue(std::move(outer));
        }
        return v;
      }
      default:
        // XML property lists spell a uid as a dictionary with the single key CF$UID, so this makes
        // dictionaries that resemble one, with any kind of value inside.
        return PlistValue(PlistDictionary{{"CF$UID", value()}});
    }
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  int containers_ = 0;
};

}  // namespace

int propertyListRoundTrip(const std::uint8_t* data, std::size_t size) {
  const PlistValue tree(Generator({data, size}).dictionary());
  const PlistDictionary& root = *tree.get<PlistDictionary>();
  auto measured = PropertyListWriter::measure(root);
  auto xml = PropertyListWriter::toXml(root);
  if (measured.has_value() != xml.has_value()) {
    fail("measure and toXml disagree about writing it");
  }
  if (!xml) {
    checkRefusal(xml.error());
    return 0;
  }
  if (*measured != xml->size()) {
    fail("measure gave " + std::to_string(*measured) + " bytes, toXml wrote " + std::to_string(xml->size()));
  }
  auto reread = PropertyListReader::parseDictionary(std::span<const char>(xml->data(), xml->size()));
  if (!reread) {
    fail("what the writer wrote does not read back: " + reread.error().message + "\n" + *xml);
  }
  const PlistValue back(std::move(*reread));
  if (auto diff = firstDifference(tree, back, "root")) {
    fail("what the writer wrote reads back as another value: " + *diff + "\n" + *xml);
  }
  auto again = PropertyListWriter::toXml(back);
  if (!again || *again != *xml) {
    fail("writing what was read back gives other XML");
  }
  return 0;
}

int propertyList(const std::uint8_t* data, std::size_t size) {
  auto value = PropertyListReader::parse(std::span<const char>(reinterpret_cast<const char*>(data), size));
  if (!value) {
    return 0;
  }
  // What reads is written as XML, its dates as the writer writes them, or refused by the writer
  // for what XML cannot carry, naming where.
  auto xml = PropertyListWriter::toXml(*value);
  if (!xml) {
    checkRefusal(xml.error());
    return 0;
  }
  auto reread = PropertyListReader::parse(std::span<const char>(xml->data(), xml->size()));
  if (!reread) {
    fail("the written XML does not read back: " + reread.error().message + "\n" + *xml);
  }
  if (auto diff = firstDifference(*value, *reread, "root")) {
    fail("the written XML reads back as another value: " + *diff + "\n" + *xml);
  }
  auto again = PropertyListWriter::toXml(*reread);
  if (!again || *again != *xml) {
    fail("writing the value read back gives other XML:\n" + *xml + "\n" +
         (again ? *again : again.error().message));
  }
  return 0;
}

}  // namespace kt::fuzz
