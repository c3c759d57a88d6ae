#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Foundation/PlistValue.h"
#include "Foundation/Result.h"

// The three encodings ktprefs reads and writes whole property lists in.
namespace PlistFormat {

enum class Format { Xml, Binary, Json };

// The formats' names, as --format and --to take them and the completion offers them, in the order
// of Format.
inline constexpr std::string_view kNames[] = {"xml", "binary", "json"};
// plutil's names, taken as the name each stands for.
inline constexpr std::pair<std::string_view, std::string_view> kOtherNames[] = {{"xml1", "xml"},
                                                                                {"binary1", "binary"}};

// A name of kNames or kOtherNames.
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
