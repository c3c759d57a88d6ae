/*
 * Maps format names to formats, writes values in a chosen format and reads bytes whose format is
 * told from their start. decode() relies on isPropertyList() to choose between the property-list
 * reader and the JSON reader, so a change to that test changes which parser gets the input.
 */
#include "PlistFormat.h"

#include <iterator>
#include <span>

#include "BinaryPlistWriter.h"
#include "Foundation/PropertyListReader.h"
#include "Foundation/PropertyListWriter.h"
#include "JsonReader.h"
#include "JsonWriter.h"

namespace PlistFormat {

std::optional<Format> named(std::string_view name) {
  // An alias is first swapped for its name in kNames, "xml1" for "xml", and then looked up below
  // like any other. The match is exact, so "XML" is not found.
  for (auto [other, meant] : kOtherNames) {
    if (name == other) {
      name = meant;
    }
  }
  // Paired with kNames by index. The assertion compares only the lengths, so a new format must be
  // put at the same place in both arrays.
  static constexpr Format kFormats[] = {Format::Xml, Format::Binary, Format::Json};
  static_assert(std::size(kFormats) == std::size(kNames));
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (name == kNames[i]) {
      return kFormats[i];
    }
  }
  return std::nullopt;
}

kt::Result<std::string> encode(const PlistValue& value, Format format) {
  switch (format) {
    case Format::Xml: {
      auto xml = PropertyListWriter::toXml(value);
      // A line feed is added only when the writer left none, so the text never ends with an extra
      // one.
      if (xml && (xml->empty() || xml->back() != '\n')) {
        *xml += '\n';
      }
      return xml;
    }
    case Format::Binary:
      return BinaryPlistWriter::toBinary(value);
    case Format::Json: {
      auto json = JsonWriter::toTaggedJson(value, JsonWriter::Style::Pretty);
      if (json) {
        *json += '\n';
      }
      return json;
    }
  }
  return kt::failure("unknown format");
}

bool isPropertyList(std::string_view bytes) {
  std::size_t start = 0;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    start = 3;
  }
  while (start < bytes.size() &&
         (bytes[start] == ' ' || bytes[start] == '\t' || bytes[start] == '\n' || bytes[start] == '\r')) {
    ++start;
  }
  // Only '<' is looked for after the blanks. "bplist" and the UTF-16 byte-order marks must be the
  // very first bytes, so " bplist" with a space before it is not taken as binary.
  return bytes.substr(0, 6) == "bplist" || (start < bytes.size() && bytes[start] == '<') ||
         bytes.substr(0, 2) == "\xFE\xFF" || bytes.substr(0, 2) == "\xFF\xFE";
}

kt::Result<PlistValue> decode(std::string_view bytes) {
  // Comes before the format is told, so the limit holds for JSON too.
  if (bytes.size() > PropertyListReader::kMaxFileSize) {
    return kt::failure("the input is larger than " + std::to_string(PropertyListReader::kMaxFileSize >> 20) +
                       " MiB, the most a property list may be");
  }
  if (isPropertyList(bytes)) {
    return PropertyListReader::parse(std::span<const char>(bytes.data(), bytes.size()));
  }
  auto json = JsonReader::parse(bytes);
  if (!json) {
    // JSON is tried for whatever was not recognised, so the message has to rule out both readings.
    return kt::failure("the input is no property list (XML or binary), and " + json.error().message);
  }
  return json;
}

}  // namespace PlistFormat
