#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// Builds text from a format in which each %@ takes the next argument, verbatim and in order;
// %% is a literal per-cent sign. Inserted text is never scanned again, so an argument holding
// "50%@ Off" stays as it is. A %@ without an argument left inserts nothing; any other per-cent
// sequence is copied as it stands.
std::string stringWithFormat(std::string_view format, std::initializer_list<std::string_view> arguments);

// Appends one code point (not a surrogate, at most U+10FFFF) to out as UTF-8.
void appendUtf8(std::string& out, std::uint32_t codePoint);
