#include "Foundation/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, EncodesOnOneLineOrInIndentedLines) {
  struct Case {
    std::string bytes;
    Base64Lines lines;
    std::string text;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"f", {}, "Zg=="},
      {"fo", {}, "Zm8="},
      {"foo", {}, "Zm9v"},
      {std::string("\xff\xfe\x00", 3), {}, "//4A"},
      {"", {4, 1}, ""},  // no bytes, no lines
      {"foo", {4, 2}, "\t\tZm9v\n"},
      {"foob", {4, 1}, "\tZm9v\n\tYg==\n"},  // one past a line's end starts a line
      {"foobar", {8, 0}, "Zm9vYmFy\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "<";
    appendBase64(out, bytesOf(c.bytes), c.lines);
    EXPECT_EQ(out, "<" + c.text);
    if (c.lines.length == 0) {
      EXPECT_EQ(base64(bytesOf(c.bytes)), c.text);
    }
  }
}

// The XML writer measures with base64Size and then writes: a size that differs from what is
// written leaves bytes unwritten or runs past the end.
TEST(Base64, SizeIsWhatIsWrittenAndLenientReadingTakesEveryLayoutBack) {
  for (std::size_t n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
      bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    for (const Base64Lines lines :
         {Base64Lines{}, Base64Lines{76, 3}, Base64Lines{4, 0}, Base64Lines{5, 1}}) {
      SCOPED_TRACE(std::to_string(n) + " bytes, lines of " + std::to_string(lines.length));
      std::string text;
      appendBase64(text, bytes, lines);
      ASSERT_EQ(text.size(), base64Size(n, lines));
      EXPECT_EQ(text.find('\0'), std::string::npos);
      EXPECT_EQ(decodeBase64(text, Base64Input::Lenient), bytes);
      EXPECT_EQ(decodeBase64(text, Base64Input::Exact).has_value(), lines.length == 0 || n == 0);
    }
  }
}

TEST(Base64, DecodesExactlyOrLeniently) {
  struct Case {
    const char* text;
    std::optional<std::string> exact;  // nothing: refused
    std::optional<std::string> lenient;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Zm9v", "foo", "foo"},
      {"Zm8=", "fo", "fo"},
      {"Zg==", "f", "f"},
      {"Zm8", std::nullopt, "fo"},  // padding left out
      {"Zg", std::nullopt, "f"},
      {" Zm9v\n\tYg==\r\n", std::nullopt, "foob"},
      {"Zm 8=", std::nullopt, "fo"},
      {"Zg= =", std::nullopt, "f"},
      {"Z", std::nullopt, std::nullopt},  // one character holds no byte
      {"Zm9vY", std::nullopt, std::nullopt},
      {"Zg=", std::nullopt, std::nullopt},  // padding that does not fill the group
      {"Zg===", std::nullopt, std::nullopt},
      {"Z===", std::nullopt, std::nullopt},
      {"====", std::nullopt, std::nullopt},  // padding with nothing to pad
      {"Zm9v====", std::nullopt, std::nullopt},
      {"Zg==Zg==", std::nullopt, std::nullopt},  // nothing after the padding
      {"Zm=v", std::nullopt, std::nullopt},
      {"Zm9v!", std::nullopt, std::nullopt},
      {"Zm9-", std::nullopt, std::nullopt},  // the URL alphabet is another one
      {"Zm9\xc3\xa9", std::nullopt, std::nullopt},
  };
  auto asText = [](const std::optional<std::vector<std::uint8_t>>& bytes) -> std::optional<std::string> {
    if (!bytes) {
      return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(asText(decodeBase64(c.text, Base64Input::Exact)), c.exact);
    EXPECT_EQ(asText(decodeBase64(c.text, Base64Input::Lenient)), c.lenient);
  }
}

}  // namespace
