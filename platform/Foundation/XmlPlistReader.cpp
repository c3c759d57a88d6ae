#include "XmlPlistReader.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <locale.h>

#include <pugixml.hpp>

#include "Base64.h"
#include "NSString.h"
#include "PropertyListBounds.h"

namespace XmlPlistReader {

namespace {

using PropertyListBounds::kMaxNesting;

// Embedding the first run of text in its element (parse_embed_pcdata) spares a node per leaf.
// parse_fragment keeps text outside the root element, which is how we see and refuse it.
// Entities are left alone: we resolve them ourselves, only where they belong, and refuse the ones
// XML does not define (pugixml would keep them as text).
constexpr unsigned kCommonOptions =
    pugi::parse_cdata | pugi::parse_eol | pugi::parse_embed_pcdata | pugi::parse_fragment;
// Blank text is kept only where it is all that an element holds, as in <string> </string>
// (parse_ws_pcdata_single): the blanks that indent a file belong to no value, and kept they made
// half of the document pugixml builds, which a reload holds beside both dictionaries.
constexpr unsigned kParseOptions = kCommonOptions | pugi::parse_ws_pcdata_single;
// Every run of blank text kept (parse_ws_pcdata), for a file whose elements' text a comment, a
// processing instruction or a CDATA section may split into runs, blank ones among them, that all
// belong to the value: <string> <!-- --> </string> holds two blanks.
constexpr unsigned kSplitTextOptions = kCommonOptions | pugi::parse_ws_pcdata;

// Whether the bytes may hold markup that splits an element's text: a comment, a CDATA section or
// a processing instruction other than the XML declaration at the start. UTF-16 (any file that has
// passed checkEncoding and holds a NUL byte) is not looked through, and may.
bool maySplitText(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) {
    return true;
  }
  std::string_view rest = bytes;
  if (rest.starts_with("\xEF\xBB\xBF")) {
    rest.remove_prefix(3);
  }
  if (rest.starts_with("<?xml")) {
    rest.remove_prefix(5);
  }
  return rest.find("<!--") != std::string_view::npos || rest.find("<![CDATA[") != std::string_view::npos ||
         rest.find("<?") != std::string_view::npos;
}

constexpr std::string_view kBlank = " \t\r\n";

bool isBlank(std::string_view text) {
  return text.find_first_not_of(kBlank) == std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Text from the file quoted in a message, cut short: a hostile file must not make it huge.
std::string excerpt(std::string_view text) {
  constexpr std::size_t kLongest = 40;
  return text.size() <= kLongest ? std::string(text) : std::string(text.substr(0, kLongest)) + "...";
}

enum class Tag { Dict, Array, Key, String, Integer, Real, True, False, Date, Data, Other };

Tag tagOf(std::string_view name) {
  static constexpr std::pair<std::string_view, Tag> kTags[] = {
      {"key", Tag::Key},   {"string", Tag::String}, {"integer", Tag::Integer}, {"dict", Tag::Dict},
      {"true", Tag::True}, {"false", Tag::False},   {"real", Tag::Real},       {"array", Tag::Array},
      {"date", Tag::Date}, {"data", Tag::Data},
  };
  for (const auto& [text, tag] : kTags) {
    if (name == text) {
      return tag;
    }
  }
  return Tag::Other;
}

// Plain decimal or 0x hexadecimal, optionally signed, inside the signed or unsigned 64-bit
// range. Leading zeros are decimal ("010" is 10), as the platform and plistlib read them.
std::optional<PlistInteger> parseInteger(std::string_view text) {
  text = trimmed(text);
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) {
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : UINT64_MAX;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (value > (limit - digit) / base) {
      return std::nullopt;
    }
    value = value * base + digit;
  }
  if (negative) {
    return PlistInteger(static_cast<std::int64_t>(std::uint64_t{0} - value));
  }
  return PlistInteger::fromUnsigned(value);
}

// The C locale, for strtod_l. glibc hands out its static C locale object for this request, so
// there is nothing to free.
locale_t cLocale() {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// C syntax without hexadecimal, or nan, inf and infinity in any case, optionally signed.
std::optional<double> parseReal(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) {
      return std::nullopt;
    }
  }
  if (text.empty()) {
    return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) {
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range) {
    // from_chars gives no value here; strtod gives the infinity or the (subnormal or zero)
    // value the platform's readers do.
    return ::strtod_l(std::string(text).c_str(), nullptr, cLocale());
  }
  if (ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

// Days from 1970-01-01 to a civil date, proleptic Gregorian (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// YYYY-MM-DDTHH:MM:SSZ, the form the platform writes; surrounding whitespace ignored.
std::optional<PlistDate> parseDate(std::string_view text) {
  text = trimmed(text);
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  auto number = [&](std::size_t at, std::size_t digits) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
  };
  const unsigned year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const unsigned hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr unsigned kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDaysIn[month - 1] + (month == 2 && leap) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  constexpr std::int64_t kUnixTo2001 = 978307200;
  const std::int64_t unixSeconds =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return PlistDate{static_cast<double>(unixSeconds - kUnixTo2001)};
}

// The code point of a character reference's body ("#65", "#x41"), or nothing when it is
// malformed or names no character a string can hold (NUL, a surrogate, past U+10FFFF).
std::optional<std::uint32_t> characterReference(std::string_view body) {
  body.remove_prefix(1);
  unsigned base = 10;
  if (body.starts_with('x')) {
    base = 16;
    body.remove_prefix(1);
  }
  if (body.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, static_cast<int>(base));
  if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    return std::nullopt;
  }
  return value;
}

enum class Entities { Keep, Resolve };

class Converter {
 public:
  bool document(const pugi::xml_document& document, PlistValue& out) {
    pugi::xml_node plist;
    for (pugi::xml_node child : document.children()) {
      if (child.type() != pugi::node_element) {
        if (!onlyBlank(child, "outside the plist element")) {
          return false;
        }
      } else if (plist) {
        return fail("more than one root element");
      } else if (std::string_view(child.name()) != "plist") {
        return fail("the root element is <" + excerpt(child.name()) + ">, not <plist>");
      } else {
        plist = child;
      }
    }
    if (!plist) {
      return fail("no plist element");
    }
    pugi::xml_node root;
    if (!isBlank(plist.value())) {
      return fail("text outside any value");
    }
    for (pugi::xml_node child : plist.children()) {
      if (child.type() != pugi::node_element) {
        if (!onlyBlank(child, "outside any value")) {
          return false;
        }
      } else if (root) {
        return fail("more than one value in the plist element");
      } else {
        root = child;
      }
    }
    if (!root) {
      return fail("an empty plist element");
    }
    return value(root, 0, out);
  }

  const std::string& error() const { return error_; }

 private:
  // Reads one value element into `out`; `depth` is the number of containers around it.
  bool value(pugi::xml_node element, int depth, PlistValue& out) {
    if (!count_.addNode()) {
      return fail(count_.exceeded());
    }
    const Tag tag = tagOf(element.name());
    switch (tag) {
      case Tag::Dict:
        return dictionary(element, depth + 1, out);
      case Tag::Array:
        return array(element, depth + 1, out);
      case Tag::String: {
        std::string text;
        if (!textOf(element, Entities::Resolve, text)) {
          return false;
        }
        if (!count_.addPayload(text.size())) {
          return fail(count_.exceeded());
        }
        out = PlistValue(std::move(text));
        return true;
      }
      case Tag::Integer: {
        if (!textOf(element, Entities::Keep, scratch_)) {
          return false;
        }
        auto integer = parseInteger(scratch_);
        if (!integer) {
          return fail("not an integer: <integer>" + excerpt(scratch_) + "</integer>");
        }
        out = PlistValue(*integer);
        return true;
      }
      case Tag::Real: {
        if (!textOf(element, Entities::Keep, scratch_)) {
          return false;
        }
        auto real = parseReal(scratch_);
        if (!real) {
          return fail("not a real: <real>" + excerpt(scratch_) + "</real>");
        }
        out = PlistValue(*real);
        return true;
      }
      case Tag::True:
      case Tag::False: {
        if (!textOf(element, Entities::Keep, scratch_)) {
          return false;
        }
        if (!isBlank(scratch_)) {
          return fail(std::string("text inside <") + element.name() + ">");
        }
        out = PlistValue(tag == Tag::True);
        return true;
      }
      case Tag::Date: {
        if (!textOf(element, Entities::Keep, scratch_)) {
          return false;
        }
        auto date = parseDate(scratch_);
        if (!date) {
          return fail("not a date: <date>" + excerpt(scratch_) + "</date>");
        }
        out = PlistValue(*date);
        return true;
      }
      case Tag::Data: {
        if (!textOf(element, Entities::Keep, scratch_)) {
          return false;
        }
        auto bytes = decodeBase64(scratch_, Base64Input::Lenient);
        if (!bytes) {
          return fail("<data> that is not base64");
        }
        if (!count_.addPayload(bytes->size())) {
          return fail(count_.exceeded());
        }
        out = PlistValue(PlistData{std::move(*bytes)});
        return true;
      }
      case Tag::Key:
        return fail("a <key> where a value belongs");
      case Tag::Other:
        break;
    }
    return fail("an element property lists do not hold: <" + excerpt(element.name()) + ">");
  }

  bool dictionary(pugi::xml_node element, int depth, PlistValue& out) {
    if (depth > kMaxNesting) {
      return fail("nested too deeply");
    }
    if (!isBlank(element.value())) {
      return fail("text inside <dict>");
    }
    PlistDictionary entries;
    std::string key;
    bool haveKey = false;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) {
        if (!onlyBlank(child, "inside <dict>")) {
          return false;
        }
        continue;
      }
      const bool isKey = tagOf(child.name()) == Tag::Key;
      if (!haveKey) {
        if (!isKey) {
          return fail("a dictionary value without a key: <" + excerpt(child.name()) + ">");
        }
        if (!textOf(child, Entities::Resolve, key)) {
          return false;
        }
        if (!count_.addNode() || !count_.addPayload(key.size())) {
          return fail(count_.exceeded());
        }
        haveKey = true;
        continue;
      }
      if (isKey) {
        return fail("dictionary key \"" + excerpt(key) + "\" without a value");
      }
      auto place = placeForKey(entries, key);
      if (place != entries.end() && place->first == key) {
        return fail("duplicate key \"" + excerpt(key) + "\"");
      }
      PlistValue& slot = entries.emplace_hint(place, std::move(key), PlistValue())->second;
      haveKey = false;
      if (!value(child, depth, slot)) {
        return false;
      }
    }
    if (haveKey) {
      return fail("dictionary key \"" + excerpt(key) + "\" without a value");
    }
    out = dictionaryOrUid(std::move(entries));
    return true;
  }

  bool array(pugi::xml_node element, int depth, PlistValue& out) {
    if (depth > kMaxNesting) {
      return fail("nested too deeply");
    }
    if (!isBlank(element.value())) {
      return fail("text inside <array>");
    }
    // Sized once: growing by doubling would hold up to three times the items at its peak.
    std::size_t count = 0;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
      count += child.type() == pugi::node_element;
    }
    PlistArray items;
    items.reserve(count);
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element) {
        if (!onlyBlank(child, "inside <array>")) {
          return false;
        }
        continue;
      }
      if (!value(child, depth, items.emplace_back())) {
        return false;
      }
    }
    out = PlistValue(std::move(items));
    return true;
  }

  // A node between elements: whitespace is all it may hold.
  bool onlyBlank(pugi::xml_node node, const char* where) {
    if (node.type() == pugi::node_pcdata && isBlank(node.value())) {
      return true;
    }
    return fail(std::string(node.type() == pugi::node_cdata ? "a CDATA section " : "text ") + where);
  }

  // The text of a leaf element into `out`: its character data and CDATA sections in document
  // order (the parser drops comments and processing instructions, and embeds the first run of
  // character data in the element itself). Entities in character data are resolved when asked;
  // numbers, dates and base64 are read with them left in, which refuses them.
  bool textOf(pugi::xml_node element, Entities entities, std::string& out) {
    out.clear();
    if (!append(element.value(), entities, out)) {
      return false;
    }
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
      switch (child.type()) {
        case pugi::node_pcdata:
          if (!append(child.value(), entities, out)) {
            return false;
          }
          break;
        case pugi::node_cdata:
          out.append(child.value());
          break;
        default:
          return fail(std::string("markup inside <") + element.name() + ">");
      }
    }
    return true;
  }

  bool append(std::string_view raw, Entities entities, std::string& out) {
    if (entities == Entities::Keep) {
      out.append(raw);
      return true;
    }
    for (;;) {
      const auto amp = raw.find('&');
      out.append(raw.substr(0, amp));
      if (amp == std::string_view::npos) {
        return true;
      }
      raw.remove_prefix(amp + 1);
      const auto semicolon = raw.find(';');
      if (semicolon == std::string_view::npos) {
        return fail("an & that starts no entity");
      }
      const std::string_view name = raw.substr(0, semicolon);
      raw.remove_prefix(semicolon + 1);
      if (name == "amp") {
        out += '&';
      } else if (name == "lt") {
        out += '<';
      } else if (name == "gt") {
        out += '>';
      } else if (name == "quot") {
        out += '"';
      } else if (name == "apos") {
        out += '\'';
      } else if (name.starts_with('#')) {
        auto c = characterReference(name);
        if (!c) {
          return fail("a bad character reference &" + excerpt(name) + ";");
        }
        appendUtf8(out, *c);
      } else {
        return fail("an unknown entity &" + excerpt(name) + ";");
      }
    }
  }

  bool fail(std::string why) {
    error_ = "XML property list: " + std::move(why);
    return false;
  }

  std::string error_;
  PropertyListBounds::TreeCount count_;
  std::string scratch_;  // the text of the latest number, date or data, kept for its capacity
};

// pugixml allocates through these for the whole process. While a read is under way on a thread,
// its allocations are counted against the read's budget and refused past it (pugixml then
// fails with "out of memory"); other uses of pugixml are left alone.
struct Budget {
  std::size_t left = 0;
  bool refused = false;
};
thread_local Budget* tBudget = nullptr;

void* budgetedAllocate(std::size_t size) {
  if (tBudget) {
    if (size > tBudget->left) {
      tBudget->refused = true;
      return nullptr;
    }
    tBudget->left -= size;
  }
  return std::malloc(size);
}

void budgetedDeallocate(void* p) {
  std::free(p);
}

// Installed while the library loads, before any thread could be using pugixml.
[[maybe_unused]] const bool kBudgetInstalled = [] {
  pugi::set_memory_management_functions(budgetedAllocate, budgetedDeallocate);
  return true;
}();

// The document pugixml builds: its nodes, attributes and, for encodings other than UTF-8, the
// text converted to UTF-8. Enough for any file the writer makes (at most two nodes per value
// and key) and for UTF-16 files of a few tens of MiB.
constexpr std::size_t kDocumentBudget = 80u << 20;

class ScopedBudget {
 public:
  explicit ScopedBudget(std::size_t bytes) : budget_{bytes, false} { tBudget = &budget_; }
  ~ScopedBudget() { tBudget = nullptr; }
  ScopedBudget(const ScopedBudget&) = delete;
  ScopedBudget& operator=(const ScopedBudget&) = delete;
  bool refused() const { return budget_.refused; }

 private:
  Budget budget_;
};

std::uint32_t unitAt(const char* p, bool bigEndian) {
  const auto a = static_cast<unsigned char>(p[0]);
  const auto b = static_cast<unsigned char>(p[1]);
  return bigEndian ? (std::uint32_t{a} << 8) | b : (std::uint32_t{b} << 8) | a;
}

// What pugixml would take the encoding to be, narrowed to what it could read differently from
// the file: pugixml ends a document at a NUL and drops unpaired UTF-16 surrogates without a word,
// which would lose a file's tail or change a key, so both are refused here. UTF-32 is no
// property-list encoding.
std::optional<std::string> checkEncoding(std::string_view bytes) {
  auto startsWith = [&](std::string_view prefix) { return bytes.starts_with(prefix); };
  using namespace std::string_view_literals;
  if (startsWith("\x00\x00\xFE\xFF"sv) || startsWith("\xFF\xFE\x00\x00"sv) || startsWith("\x00\x00\x00<"sv) ||
      startsWith("<\x00\x00\x00"sv)) {
    return "UTF-32, which property lists are not written in";
  }
  bool utf16 = true;
  bool bigEndian = true;
  if (startsWith("\xFE\xFF"sv) || startsWith("\x00<"sv)) {
    bigEndian = true;
  } else if (startsWith("\xFF\xFE"sv) || startsWith("<\x00"sv)) {
    bigEndian = false;
  } else {
    utf16 = false;
  }
  if (!utf16) {
    if (bytes.find('\0') != std::string_view::npos) {
      return "a NUL byte, which XML cannot hold";
    }
    return std::nullopt;
  }
  if (bytes.size() % 2 != 0) {
    return "UTF-16 with an odd number of bytes";
  }
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint32_t unit = unitAt(bytes.data() + 2 * i, bigEndian);
    if (unit == 0) {
      return "a NUL character, which XML cannot hold";
    }
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const std::uint32_t next = unitAt(bytes.data() + 2 * i + 2, bigEndian);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        ++i;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      return "an unpaired UTF-16 surrogate";
    }
  }
  return std::nullopt;
}

}  // namespace

kt::Result<PlistValue> parseInPlace(std::string& bytes) {
  if (auto bad = checkEncoding(bytes)) {
    return kt::failure("XML property list: " + *bad);
  }
  pugi::xml_document document;
  pugi::xml_parse_result parsed;
  {
    ScopedBudget budget(kDocumentBudget);
    const unsigned options = maySplitText(bytes) ? kSplitTextOptions : kParseOptions;
    parsed = document.load_buffer_inplace(bytes.data(), bytes.size(), options, pugi::encoding_auto);
    if (budget.refused()) {
      return kt::failure("XML property list: more markup than 80 MiB of parsed document can hold");
    }
  }
  if (!parsed) {
    return kt::failure(std::string("XML property list: ") + parsed.description() + " near byte " +
                       std::to_string(parsed.offset));
  }
  Converter converter;
  PlistValue root;
  if (!converter.document(document, root)) {
    return kt::failure(converter.error());
  }
  return root;
}

kt::Result<PlistValue> parse(std::span<const char> bytes) {
  std::string copy(bytes.data(), bytes.size());
  return parseInPlace(copy);
}

}  // namespace XmlPlistReader
