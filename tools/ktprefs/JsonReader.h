#pragma once

#include <string_view>

#include "Foundation/PlistValue.h"
#include "Foundation/Result.h"

// Property-list values from JSON (nlohmann's SAX parser, so no JSON document is built on the
// way). JSON's own types map as they read: true/false, integers over the whole signed and
// unsigned 64-bit range (a larger one is refused, never rounded), reals, strings, arrays,
// objects as dictionaries (a repeated key is refused); null is refused. The types JSON lacks
// are one-member objects, the form JsonWriter::toTaggedJson writes:
//   {"$data": "<base64>"}            data
//   {"$date": "<ISO 8601>"}          a date (or a number: seconds since 2001-01-01 UTC, or
//                                    "NaN", "Infinity", "-Infinity")
//   {"$real": "NaN" | "Infinity" | "-Infinity"}
//   {"$dict": {...}}                 that dictionary as it is, for one whose only key is one of these
//   {"CF$UID": N}                    a keyed-archiver UID, as property lists spell it
// Nesting is limited as the property-list reader limits it.
namespace JsonReader {

kt::Result<PlistValue> parse(std::string_view text);

}  // namespace JsonReader
