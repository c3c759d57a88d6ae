#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Foundation/PlistValue.h"
#include "Foundation/Result.h"

// The three encodings ktprefs reads and writes whole property lists in.
namespace PlistFormat {

enum class Format { Xml, Binary, Json };

// "xml", "binary", "json".
std::optional<Format> named(std::string_view name);

// The whole encoding, ending with a newline for the text forms. JSON is JsonWriter's tagged
// form, so that decode() gives the same value back.
kt::Result<std::string> encode(const PlistValue& value, Format format);

// Whether bytes are in an encoding the property-list reader takes (binary or XML, as decode()
// tells them from JSON); JSON is not one.
bool isPropertyList(std::string_view bytes);

// Reads bytes in whichever encoding they are: binary ("bplist"), XML (a '<' first, after
// blanks and a byte-order mark), JSON otherwise. Bounded as the preferences reader is.
kt::Result<PlistValue> decode(std::string_view bytes);

}  // namespace PlistFormat
