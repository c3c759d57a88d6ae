#pragma once

#include <string>

#include "Foundation/PlistValue.h"

// Property-list values as JSON, for ktprefs's output.
//
// Dictionary keys come out sorted; integers exact over the whole signed and unsigned 64-bit
// range; data as a base64 string; dates as ISO 8601 strings (PlistText::iso8601); reals in their
// shortest round-trip form, the non-finite ones as the strings "NaN", "Infinity" and
// "-Infinity"; keyed-archiver UIDs as {"CF$UID": N}. Strings that are not valid UTF-8 have each
// bad byte replaced by U+FFFD, so the output is always valid JSON.
namespace JsonWriter {

enum class Style {
  Pretty,   // two-space indentation, one member per line
  Compact,  // one line, no spaces
};

// No trailing newline.
std::string toJson(const PlistValue& value, Style style);

}  // namespace JsonWriter
