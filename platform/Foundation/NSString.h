#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// Builds text from a format in which each %@ takes the next argument, verbatim and in order;
// %% is a literal per-cent sign. Inserted text is never scanned again, so an argument holding
// "50%@ Off" stays as it is. A %@ without an argument left inserts nothing; any other per-cent
// sequence is copied as it stands.
std::string stringWithFormat(std::string_view format, std::initializer_list<std::string_view> arguments);

// Appends one code point (at most U+10FFFF) to out as UTF-8. A surrogate comes out in the three
// bytes UTF-8's pattern gives it, which are no well-formed UTF-8: a lone one read from UTF-16 is
// kept that way, for the XML writer to refuse.
void appendUtf8(std::string& out, std::uint32_t codePoint);

// The length (1 to 4) of the well-formed UTF-8 sequence at s[i], or 0 when there is none: RFC
// 3629's forms only, so no overlong forms, no UTF-16 surrogates and nothing above U+10FFFF.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i = 0);

// The folder holding path, as written: everything before the last '/', "/" when that is the
// only one, "." when there is none ("/a/b/" gives "/a/b"). Links are not followed.
std::string folderOfPath(std::string_view path);
