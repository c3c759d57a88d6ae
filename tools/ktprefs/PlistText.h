#pragma once

#include <string>

#include "Foundation/PlistValue.h"

// Text forms of property-list scalars shared by ktprefs's plain and JSON output.
namespace PlistText {

// The shortest text that reads back as the same double, with ".0" added when it would otherwise
// look like an integer; "NaN", "Infinity" and "-Infinity" for the non-finite values.
std::string realText(double value);

// ISO 8601 in UTC, "2024-02-29T13:45:10Z", with a fraction of a second only when there is one
// (to the microsecond). Years outside 0000-9999 carry a sign ("+10000-01-01T00:00:00Z").
// A non-finite date gives the non-finite real's text.
std::string iso8601(const PlistDate& date);

}  // namespace PlistText
