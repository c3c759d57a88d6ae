/*
 * Checks the text helpers: filling %@ formats, finding a path's folder, converting hexadecimal
 * digits and escaping bytes for display. Most checks are rows of input and expected output, with a
 * trace that names the failing row.
 */
#include "Foundation/NSString.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

// Owns its argument strings; format() passes views into them, so a case must stay alive during the
// call.
struct FormatCase {
  const char* what;
  std::string format;
  std::vector<std::string> arguments;
  std::string expected;
};

// A braced list has its length fixed at compile time, hence one branch for each count. The last
// branch reads exactly three views, so a row with more arguments needs a branch of its own.
std::string format(const FormatCase& c) {
  std::vector<std::string_view> views(c.arguments.begin(), c.arguments.end());
  switch (views.size()) {
    case 0:
      return stringWithFormat(c.format, {});
    case 1:
      return stringWithFormat(c.format, {views[0]});
    case 2:
      return stringWithFormat(c.format, {views[0], views[1]});
    default:
      return stringWithFormat(c.format, {views[0], views[1], views[2]});
  }
}

TEST(NSStringTest, StringWithFormat) {
  // Formats are read from left to right, and a pair is used up whole. In "%%@ %@" with "a", "%%"
  // gives "%", the "@" after it is plain text, and only the later "%@" takes "a": "%@ a".
  const std::vector<FormatCase> cases = {
      {"one argument", "%@ Software", {"Morvanta"}, "Morvanta Software"},
      {"arguments in order",
       "%@/Library/Preferences/com.keltorn.Morvanta.%@.plist",
       {"/home/u", "Alpha"},
       "/home/u/Library/Preferences/com.keltorn.Morvanta.Alpha.plist"},
      {"the same argument is not reused", "%@ %@ %@", {"a", "b", "c"}, "a b c"},
      // Inserted text is never scanned again: an argument holding a format stays as it is.
      {"argument holding %@", "Sale: %@!", {"50%@ Off"}, "Sale: 50%@ Off!"},
      {"argument holding %%", "%@ and %@", {"100%%", "x"}, "100%% and x"},
      {"%% is a per-cent sign", "100%% %@", {"sure"}, "100% sure"},
      {"%%@ is a per-cent sign then @", "%%@ %@", {"a"}, "%@ a"},
      {"a missing argument gives nothing", "%@-%@-%@", {"a"}, "a--"},
      {"no arguments at all", "[%@]", {}, "[]"},
      {"extra arguments are unused", "%@", {"a", "b"}, "a"},
      {"other sequences are copied", "%d %s %", {}, "%d %s %"},
      {"a lone per-cent sign at the end", "%@ 5%", {"x"}, "x 5%"},
      {"empty format", "", {"a"}, ""},
      {"UTF-8 arguments verbatim", "%@ – %@", {"Möchten", "🙂"}, "Möchten – 🙂"},
      {"an empty argument", "<%@>", {""}, "<>"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(format(c), c.expected);
  }
}

TEST(NSStringTest, FolderOfPath) {
  // The folder is what stands before the last slash. "/a/b/" therefore gives "/a/b", where POSIX
  // dirname would give "/a".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},         {"x", "."},     {"/x", "/"},  // the root, not nothing
      {"/", "/"},        {"/a/b", "/a"}, {"a/b", "a"},
      {"/a/b/", "/a/b"},  // as written: a trailing slash is not taken away first
      {"./x", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(folderOfPath(c.first), c.second);
  }
}

TEST(NSStringTest, HexDigitsBothWays) {
  // Counts in an int because a std::uint8_t would wrap from 255 to 0 and never end the loop.
  for (int byte = 0; byte < 256; ++byte) {
    std::string text;
    appendHexByte(text, static_cast<std::uint8_t>(byte));
    // Stops here on a wrong length, since the next line reads both digits; small values need their
    // leading zero, as in "0a" for 10.
    ASSERT_EQ(text.size(), 2u);
    EXPECT_EQ(hexDigitValue(text[0]) * 16 + hexDigitValue(text[1]), byte) << text;
  }
  std::string ff;
  appendHexByte(ff, 0xAB);
  // Pins lower case, which the round trip above cannot do if both cases are read back alike.
  EXPECT_EQ(ff, "ab");
  EXPECT_EQ(hexDigitValue('F'), 15);
  // Mostly the neighbours of the valid ranges: '/' and ':' around the digits, '@' and 'G' around A
  // to F, '`' and 'g' around a to f. A bound that is off by one shows here.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) {
    EXPECT_EQ(hexDigitValue(c), -1) << c;
  }
}

TEST(NSStringTest, EscapedBytes) {
  struct Case {
    const char* what;
    // A std::string rather than a literal pointer, so that a row can hold a NUL by giving its
    // length.
    std::string bytes;
    NonAscii nonAscii;
    std::size_t longest;
    std::string expected;
  };
  // As the longest length, this leaves the text uncut.
  constexpr auto kAll = std::string_view::npos;
  // Raw literals spell the expected backslashes as they appear. With a limit of 2, the three bytes
  // 01 02 03 give two whole escapes, eight characters, and then "..."; an escape is not split.
  const Case cases[] = {
      {"printable ASCII as it is", "Key 1~", NonAscii::Escaped, kAll, "Key 1~"},
      {"quote and backslash", "a\"b\\c", NonAscii::Escaped, kAll, R"(a\"b\\c)"},
      {"named controls", "\n\r\t", NonAscii::Escaped, kAll, R"(\n\r\t)"},
      {"other controls, NUL and DEL", std::string("\x01\0\x1f\x7f", 4), NonAscii::Escaped, kAll,
       R"(\x01\x00\x1f\x7f)"},
      {"UTF-8 escaped byte by byte", "caf\xc3\xa9", NonAscii::Escaped, kAll, R"(caf\xc3\xa9)"},
      {"UTF-8 kept", "caf\xc3\xa9 \xf0\x9f\x98\x80", NonAscii::KeptWhenUtf8, kAll,
       "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      // Kept or not, a byte of no well-formed sequence is escaped, and a surrogate is no UTF-8.
      {"stray and surrogate bytes", "a\xff\xed\xa0\x80", NonAscii::KeptWhenUtf8, kAll,
       R"(a\xff\xed\xa0\x80)"},
      {"controls even when UTF-8 is kept", "\x07", NonAscii::KeptWhenUtf8, kAll, R"(\x07)"},
      {"cut to the length", "abcdef", NonAscii::Escaped, 4, "abcd..."},
      {"exactly the length is not cut", "abcd", NonAscii::Escaped, 4, "abcd"},
      {"the length counts the bytes given, not the escapes", "\x01\x02\x03", NonAscii::Escaped, 2,
       R"(\x01\x02...)"},
      {"empty", "", NonAscii::Escaped, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escapedBytes(c.bytes, c.nonAscii, c.longest), c.expected);
    // The quotes go around the finished text, so the "..." of a cut stays inside them.
    EXPECT_EQ(quotedBytes(c.bytes, c.nonAscii, c.longest), '"' + c.expected + '"');
  }
}

}  // namespace
