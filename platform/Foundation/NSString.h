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

// Appends byte as two lowercase hexadecimal digits.
void appendHexByte(std::string& out, std::uint8_t byte);

// The value (0 to 15) of a hexadecimal digit of either case, or -1 for any other character.
int hexDigitValue(char c);

// What escapedBytes does with bytes outside ASCII.
enum class NonAscii {
  Escaped,       // every one as \xhh
  KeptWhenUtf8,  // well-formed UTF-8 as it is, other bytes as \xhh
};

// Bytes as a message shows them, for a reader to put in quotes: \" \\ \n \r \t, and \xhh for
// the other control characters, for DEL and for bytes outside ASCII (see NonAscii). At most
// `longest` bytes are shown, then "..." when some were cut.
std::string escapedBytes(std::string_view bytes, NonAscii nonAscii = NonAscii::Escaped,
                         std::size_t longest = std::string_view::npos);

// escapedBytes in double quotes.
std::string quotedBytes(std::string_view bytes, NonAscii nonAscii = NonAscii::Escaped,
                        std::size_t longest = std::string_view::npos);
