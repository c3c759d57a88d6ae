/*
 * Turns the raw bytes of a strings table into a Table of keys and values, or an Error that says
 * what stopped it. A binary property list goes straight to the property list reader; everything
 * else is first decoded to UTF-8, then read as an XML property list or by ClassicParser. That
 * parser walks the text once with a single offset, which its reading methods advance and its error
 * messages turn into a line number. The first error ends the parse, so a caller gets the whole
 * table or none of it.
 */
#include "StringsTable.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "NSString.h"
#include "PropertyListReader.h"

namespace StringsTable {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool isSurrogate(std::uint32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}
bool isHighSurrogate(std::uint32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool isLowSurrogate(std::uint32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}
std::uint32_t combineSurrogates(std::uint32_t high, std::uint32_t low) {
  // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Both
  // halves must have been checked first, or the unsigned subtractions wrap.
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// The offset of the first byte that is not well-formed UTF-8 (overlong forms, surrogates and
// values past U+10FFFF included), or nothing when all of it is.
std::optional<std::size_t> firstInvalidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t c;
    // C0 and C1 could only begin overlong forms of ASCII, so the range leaves them out; they end
    // in the last branch, like a stray continuation byte.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      c = b & 0x07;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is invalid from its lead byte; this also keeps the
    // loop below within bounds.
    if (s.size() - i < length) {
      return i;
    }
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) {
        return i;
      }
      c = (c << 6) | (next & 0x3F);
    }
    // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, ED A0 80 to the surrogate
    // D800, and F4 90 80 80 to 0x110000.
    if ((length == 3 && c < 0x800) || (length == 4 && c < 0x10000) || c > 0x10FFFF || isSurrogate(c)) {
      return i;
    }
    i += length;
  }
  return std::nullopt;
}

enum class ByteOrder { Little, Big };

kt::Result<std::string> utf16ToUtf8(std::string_view bytes, ByteOrder order) {
  // An even size is what lets unitAt read bytes[i + 1], and lets the test for a following unit be
  // just i + 2 < size.
  if (bytes.size() % 2 != 0) {
    return kt::failure("UTF-16 text with an odd number of bytes");
  }
  auto unitAt = [&](std::size_t i) -> std::uint32_t {
    auto first = static_cast<unsigned char>(bytes[i]);
    auto second = static_cast<unsigned char>(bytes[i + 1]);
    return order == ByteOrder::Little ? (second << 8 | first) : (first << 8 | second);
  };
  std::string out;
  // A first guess only: one two-byte unit can need three bytes in UTF-8, and the string then
  // grows.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t c = unitAt(i);
    if (isHighSurrogate(c) && i + 2 < bytes.size() && isLowSurrogate(unitAt(i + 2))) {
      c = combineSurrogates(c, unitAt(i + 2));
      i += 2;
    } else if (isSurrogate(c)) {
      // The 2 added here is the byte-order mark decodeText cut off, so the offset counts from the
      // start of the input.
      return kt::failure("UTF-16 text with an unpaired surrogate at byte " + std::to_string(i + 2));
    }
    appendUtf8(out, c);
  }
  return out;
}

// The table's text as UTF-8, from the byte-order mark (none: UTF-8).
kt::Result<std::string> decodeText(std::string_view bytes) {
  if (startsWith(bytes, "\xFF\xFE")) {
    return utf16ToUtf8(bytes.substr(2), ByteOrder::Little);
  }
  if (startsWith(bytes, "\xFE\xFF")) {
    return utf16ToUtf8(bytes.substr(2), ByteOrder::Big);
  }
  // Left in, the mark would be neither space nor a word character, and the table would fail at its
  // first key.
  if (startsWith(bytes, kUtf8Bom)) {
    bytes.remove_prefix(kUtf8Bom.size());
  }
  if (auto bad = firstInvalidUtf8(bytes)) {
    return kt::failure("not UTF-8 text (bad byte at offset " + std::to_string(*bad) +
                       "); save it as UTF-8, or as UTF-16 with a byte-order mark");
  }
  return std::string(bytes);
}

kt::Result<Table> tableFromPropertyList(std::string_view bytes) {
  auto dictionary = PropertyListReader::parseDictionary(std::span<const char>(bytes.data(), bytes.size()));
  if (!dictionary) {
    return kt::failure("not a property list dictionary: " + dictionary.error().message);
  }
  Table table;
  for (const auto& [key, value] : *dictionary) {
    const std::string* text = value.get<std::string>();
    // One value of another type, such as a nested dictionary, refuses the whole table instead of
    // being skipped.
    if (!text) {
      return kt::failure("the value of \"" + key + "\" is not a string");
    }
    table.emplace(key, *text);
  }
  return table;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isWordCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

// Reads the classic `"key" = "value";` form from UTF-8 text.
class ClassicParser {
 public:
  explicit ClassicParser(std::string_view text) : text_(text) {}

  kt::Result<Table> parse() {
    Table table;
    for (;;) {
      KT_TRY(skipSpaceAndComments());
      if (atEnd()) {
        return table;
      }
      std::string key = KT_TRY(readString("a key"));
      KT_TRY(skipSpaceAndComments());
      if (consume(';')) {
        // A key with no value stands for itself: `Cancel;` is stored as "Cancel" = "Cancel".
        table.insert_or_assign(key, key);
        continue;
      }
      if (!consume('=')) {
        return failAt(pos_, "expected '=' or ';' after \"" + key + "\"");
      }
      KT_TRY(skipSpaceAndComments());
      std::string value = KT_TRY(readString("the value of \"" + key + "\""));
      KT_TRY(skipSpaceAndComments());
      if (!consume(';')) {
        return failAt(pos_, "expected ';' after the value of \"" + key + "\"");
      }
      // A key that appears twice keeps its last value.
      table.insert_or_assign(std::move(key), std::move(value));
    }
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  // Past the end this gives '\0', which matches none of the characters the parser looks for, so
  // looking ahead needs no bounds check. A NUL in the text looks the same; only atEnd() tells the
  // two apart.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool consume(char c) {
    if (!atEnd() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  int lineAt(std::size_t pos) const {
    // Counts the newlines before pos on demand, so the parser needs to track only an offset and
    // the scan is paid for only on failure.
    return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + std::min(pos, text_.size()), '\n'));
  }
  tl::unexpected<kt::Error> failAt(std::size_t pos, const std::string& what) const {
    return kt::failure("line " + std::to_string(lineAt(pos)) + ": " + what);
  }

  kt::Result<void> skipSpaceAndComments() {
    while (!atEnd()) {
      if (isSpace(peek())) {
        ++pos_;
      } else if (peek() == '/' && peek(1) == '/') {
        while (!atEnd() && peek() != '\n') {
          ++pos_;
        }
      } else if (peek() == '/' && peek(1) == '*') {
        std::size_t start = pos_;
        std::size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          return failAt(start, "a comment that is never closed");
        }
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  kt::Result<std::string> readString(const std::string& what) {
    if (consume('"')) {
      return readQuoted();
    }
    std::size_t start = pos_;
    while (!atEnd() && isWordCharacter(peek())) {
      ++pos_;
    }
    if (pos_ == start) {
      if (atEnd()) {
        return failAt(pos_, "the text ends where " + what + " should be");
      }
      return failAt(pos_, "expected " + what + " (a quoted string or a word)");
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  // After the opening quote.
  kt::Result<std::string> readQuoted() {
    // Errors point at the opening quote: an unclosed string runs to the end of the text, whose
    // line would not help find it.
    std::size_t start = pos_ - 1;
    std::string out;
    for (;;) {
      if (atEnd()) {
        return failAt(start, "a quoted string that is never closed");
      }
      char c = text_[pos_++];
      if (c == '"') {
        return out;
      }
      if (c != '\\') {
        // Raw line breaks are kept, so a string may span lines. Copying byte by byte is enough for
        // UTF-8, as no byte of a multi-byte character equals a quote or a backslash.
        out.push_back(c);
        continue;
      }
      if (atEnd()) {
        return failAt(start, "a quoted string that is never closed");
      }
      char e = text_[pos_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'a':
          out.push_back('\a');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'v':
          out.push_back('\v');
          break;
        case 'U': {
          const std::uint32_t c32 = KT_TRY(readUnicodeEscape());
          appendUtf8(out, c32);
          break;
        }
        // \" \\ \' and any other escaped character stand for themselves.
        default:
          // For an escaped multi-byte character this adds its first byte, and the following turns
          // copy the rest.
          out.push_back(e);
          break;
      }
    }
  }

  // One to four hex digits after "\U".
  kt::Result<std::uint32_t> readHexUnit() {
    std::uint32_t unit = 0;
    int digits = 0;
    // Stops at the first non-hex character or after four digits: `\Ue9t` is U+00E9 and a t, but
    // `\Ue9a` is the single unit 0xE9A.
    while (digits < 4 && !atEnd()) {
      const int v = hexDigitValue(peek());
      if (v < 0) {
        break;
      }
      unit = unit << 4 | static_cast<std::uint32_t>(v);
      ++pos_;
      ++digits;
    }
    if (digits == 0) {
      return failAt(pos_, "\\U without hex digits");
    }
    return unit;
  }

  // After "\U": a code point, joining a high surrogate with the \U escape of its low one.
  kt::Result<std::uint32_t> readUnicodeEscape() {
    std::size_t start = pos_ - 2;
    auto unit = readHexUnit();
    if (!unit) {
      return unit;
    }
    if (isLowSurrogate(*unit)) {
      return failAt(start, "\\U escape of a low surrogate without its high one");
    }
    if (!isHighSurrogate(*unit)) {
      return unit;
    }
    // Only looks ahead; the two characters are skipped once both match. `\UD83D\UDE00` thus
    // becomes the one code point 0x1F600.
    if (peek() != '\\' || peek(1) != 'U') {
      return failAt(start, "\\U escape of a high surrogate not followed by the \\U escape of its low one");
    }
    pos_ += 2;
    auto low = readHexUnit();
    if (!low) {
      return low;
    }
    if (!isLowSurrogate(*low)) {
      return failAt(start, "\\U escape of a high surrogate not followed by the \\U escape of its low one");
    }
    return combineSurrogates(*unit, *low);
  }

  // Not owned: the text must outlive the parser. The strings put in the table are copies.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

kt::Result<Table> parse(std::string_view bytes) {
  // Tested before decoding, since a binary list is not text and decodeText refuses bytes that are
  // not UTF-8.
  if (startsWith(bytes, "bplist")) {
    return tableFromPropertyList(bytes);
  }
  // Must stay alive until the return, because view and the parser point into it.
  const std::string text = KT_TRY(decodeText(bytes));
  std::string_view view = text;
  auto first = std::find_if_not(view.begin(), view.end(), isSpace);
  // No word of the classic form may start with '<', so this is an XML property list.
  if (first != view.end() && *first == '<') {
    return tableFromPropertyList(view);
  }
  // Empty text, or nothing but spaces and comments, gives an empty table, not an error.
  return ClassicParser(view).parse();
}

}  // namespace StringsTable
