/*
 * Turns bytes into base64 text and back. Encoding works out the exact size first, grows the string
 * once and fills it through a raw pointer, so base64Size and the loop in appendBase64 must agree
 * on each character, tab and newline. Decoding looks characters up in a table built from the same
 * alphabet and gathers them six bits at a time into groups of 24.
 */
#include "Base64.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::int8_t kBlank = -2;
constexpr std::int8_t kInvalid = -1;

// Both marks are negative, so the decoder's test for value < 0 refuses blanks too unless Lenient
// has skipped them first. '=' stays kInvalid and has to be tested before that.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  for (char blank : {' ', '\t', '\r', '\n'}) {
    values[static_cast<unsigned char>(blank)] = kBlank;
  }
  return values;
}();

}  // namespace

std::size_t base64Size(std::size_t byteCount, const Base64Lines& lines) {
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  const std::size_t characters = (byteCount + 2) / 3 * 4;
  if (lines.length == 0) {
    return characters;
  }
  // A shorter last line counts as well: 8 characters at length 6 make (8 + 5) / 6 = 2 lines.
  const std::size_t lineCount = (characters + lines.length - 1) / lines.length;
  return characters + lineCount * (lines.indent + 1);
}

void appendBase64(std::string& out, std::span<const std::uint8_t> bytes, const Base64Lines& lines) {
  const std::size_t start = out.size();
  out.resize(start + base64Size(bytes.size(), lines));
  // Written in place: the XML writer's save path sends every <data> through here.
  char* next = out.data() + start;
  std::size_t column = 0;
  auto put = [&](char c) {
    if (lines.length != 0 && column == 0) {
      next = std::fill_n(next, lines.indent, '\t');
    }
    *next++ = c;
    if (lines.length != 0 && ++column == lines.length) {
      *next++ = '\n';
      column = 0;
    }
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    put(kAlphabet[group >> 18]);
    put(kAlphabet[(group >> 12) & 63]);
    put(kAlphabet[(group >> 6) & 63]);
    put(kAlphabet[group & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) {
      group |= std::uint32_t{bytes[i + 1]} << 8;
    }
    put(kAlphabet[group >> 18]);
    put(kAlphabet[(group >> 12) & 63]);
    put(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    put('=');
  }
  if (lines.length != 0 && column != 0) {
    *next++ = '\n';
  }
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string text;
  appendBase64(text, bytes);
  return text;
}

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text, Base64Input input) {
  std::vector<std::uint8_t> bytes;
  // Room for an unpadded tail: 7 characters give 1 * 3 + 2 = 5 bytes.
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  unsigned count = 0;  // characters of the group so far
  unsigned padding = 0;
  for (char c : text) {
    const std::int8_t value = kValues[static_cast<unsigned char>(c)];
    if (value == kBlank && input == Base64Input::Lenient) {
      continue;
    }
    if (c == '=') {
      // Padding may not overfill the group: three characters and "==" make 5, which is refused.
      if (count < 2 || count + ++padding > 4) {
        return std::nullopt;
      }
      continue;
    }
    if (value < 0 || padding > 0) {
      return std::nullopt;
    }
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      bytes.push_back(static_cast<std::uint8_t>(group >> 16));
      bytes.push_back(static_cast<std::uint8_t>(group >> 8));
      bytes.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  // A lone last character carries six bits, too few for a byte. Padding once begun must fill the
  // group even when Lenient: "QQ" passes there, "QQ=" does not.
  if (count == 1 || (padding > 0 && count + padding != 4) ||
      (input == Base64Input::Exact && count != 0 && padding == 0)) {
    return std::nullopt;
  }
  // Two characters hold 12 bits, of which the low 4 are dropped; three hold 18, of which the low 2
  // are.
  if (count == 2) {
    bytes.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (count == 3) {
    bytes.push_back(static_cast<std::uint8_t>(group >> 10));
    bytes.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return bytes;
}
