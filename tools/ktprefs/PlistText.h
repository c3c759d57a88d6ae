#pragma once

#include <string>
#include <string_view>

#include "Foundation/PlistValue.h"

// Text forms of property-list scalars shared by ktprefs's plain and JSON output, and of names
// and keys as a person reads them.
namespace PlistText {

// The shortest text that reads back as the same double, with ".0" added when it would otherwise
// look like an integer; "NaN", "Infinity" and "-Infinity" for the non-finite values.
std::string realText(double value);

// ISO 8601 in UTC, "2024-02-29T13:45:10Z", with a fraction of a second only when there is one
// (to the microsecond). Years outside 0000-9999 carry a sign ("+10000-01-01T00:00:00Z").
// A non-finite date gives the non-finite real's text.
std::string iso8601(const PlistDate& date);

// Whether a terminal might act on bytes rather than show them: a C0 or C1 control character,
// DEL, or a byte that is no well-formed UTF-8 (a lone 0x9b reads as CSI to some terminals).
bool holdsControls(std::string_view bytes);

// Bytes as a person is shown them: as they are when they hold no control character, otherwise
// as escapedBytes gives them (well-formed UTF-8 kept, unless it spells a C1 control).
std::string forPerson(std::string_view bytes);
// Always in quotes and escaped, as the text tree shows strings and keys.
std::string quotedForPerson(std::string_view bytes);

}  // namespace PlistText
