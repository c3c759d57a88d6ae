#pragma once

#include <string>

#include "Foundation/PlistValue.h"
#include "Foundation/Result.h"

// Property-list values as JSON, for ktprefs's output.
//
// Dictionary keys come out sorted; integers exact over the whole signed and unsigned 64-bit
// range; data as a base64 string; dates as ISO 8601 strings (PlistText::iso8601); reals as
// nlohmann writes them, digits that read back as the same double with a point or an exponent
// ("100000000000000.0", "1e+15"), the non-finite ones as the strings "NaN", "Infinity" and
// "-Infinity"; keyed-archiver UIDs as {"CF$UID": N}. Control characters and NUL go as JSON
// escapes; an unpaired surrogate (as a binary file's UTF-16 may hold one) as its \uXXXX escape;
// any other byte that is not valid UTF-8 is replaced by U+FFFD, so the output is always valid
// JSON.
namespace JsonWriter {

enum class Style {
  Pretty,   // two-space indentation, one member per line
  Compact,  // one line, no spaces
};

// No trailing newline.
std::string toJson(const PlistValue& value, Style style);
// The same for a dictionary held elsewhere, without copying it into a value first.
std::string toJson(const PlistDictionary& dictionary, Style style);

// JSON that JsonReader reads back as the same value: data, dates, non-finite reals and
// dictionaries that would look like those as the one-member objects JsonReader describes. Fails,
// naming the key, for a string that is not valid UTF-8.
kt::Result<std::string> toTaggedJson(const PlistValue& value, Style style);

}  // namespace JsonWriter
