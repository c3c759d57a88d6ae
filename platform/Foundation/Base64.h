#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Standard base64: RFC 4648's alphabet, padded with '='.

// How encoded text is laid out: one line, or lines of `length` characters, each begun with
// `indent` tabs and ended with a newline, the last one shorter when the text runs out (no
// bytes, no lines).
struct Base64Lines {
  std::size_t length = 0;  // 0 for one line, with neither indent nor newline
  std::size_t indent = 0;
};

// The size appendBase64 adds for byteCount bytes, for a writer that measures before it writes.
std::size_t base64Size(std::size_t byteCount, const Base64Lines& lines = {});

// Appends bytes in base64, laid out as lines says.
void appendBase64(std::string& out, std::span<const std::uint8_t> bytes, const Base64Lines& lines = {});

// bytes in base64, on one line.
std::string base64(std::span<const std::uint8_t> bytes);

// What decodeBase64 takes besides the alphabet.
enum class Base64Input {
  Exact,    // nothing else: whole groups of four, the last one padded
  Lenient,  // whitespace anywhere and the padding left out, as XML's <data> is read
};

// The bytes text encodes, or nothing when it is no base64. Either way, padding only ends a
// group of two or three characters and nothing but whitespace follows it.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text, Base64Input input);
