#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Foundation/PlistValue.h"
#include "Foundation/Result.h"

// Values as `read` and `watch` print them.
namespace ValueOutput {

enum class Form {
  Plain,  // scalars as they are (true, 42, text, base64 data, ISO 8601 dates), containers as XML
  Xml,    // an XML property list
  Json,   // JsonWriter's plain JSON, pretty
  Text,   // scalars plain, but a string holding a control character quoted and escaped; containers
          // as TextTree shows them
};

// The names --format takes for a form, as the completion offers them: xml, json, text.
inline constexpr std::string_view kFormNames[] = {"xml", "json", "text"};
std::optional<Form> named(std::string_view name);

// Ends with a newline.
kt::Result<std::string> show(const PlistValue& value, Form form);

// The type's name as `read-type` prints it: boolean, integer, real, string, data, date, uid,
// array, dictionary.
const char* typeName(const PlistValue& value);

}  // namespace ValueOutput
