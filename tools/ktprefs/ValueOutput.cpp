/*
 * Turns a property-list value into the text a command prints, and maps form names to forms and
 * kinds of value to words. show() chooses by form: Plain and Text first try the one-line rendering
 * from scalar(), then fall back to XML or the text tree when the value is a container. No state is
 * kept between calls.
 */
#include "ValueOutput.h"

#include <iterator>

#include "Foundation/Base64.h"
#include "Foundation/PropertyListWriter.h"
#include "JsonWriter.h"
#include "PlistText.h"
#include "TextTree.h"

namespace ValueOutput {

namespace {

kt::Result<std::string> xml(const PlistValue& value) {
  auto text = PropertyListWriter::toXml(value);
  // An error passes through as it is. Emptiness is tested first because back() on an empty string
  // is undefined.
  if (text && (text->empty() || text->back() != '\n')) {
    *text += '\n';
  }
  return text;
}

// An empty result marks a container, which leaves the choice of fallback to show().
std::optional<std::string> scalar(const PlistValue& value) {
  if (auto b = value.get<bool>()) {
    return std::string(*b ? "true\n" : "false\n");
  }
  if (auto i = value.get<PlistInteger>()) {
    return i->toString() + "\n";
  }
  if (auto r = value.get<double>()) {
    return PlistText::realText(*r) + "\n";
  }
  if (auto s = value.get<std::string>()) {
    return *s + "\n";
  }
  if (auto d = value.get<PlistData>()) {
    return base64(d->bytes) + "\n";
  }
  if (auto date = value.get<PlistDate>()) {
    return PlistText::iso8601(*date) + "\n";
  }
  if (auto uid = value.get<PlistUid>()) {
    return std::to_string(uid->value) + "\n";
  }
  return std::nullopt;
}

}  // namespace

std::optional<Form> named(std::string_view name) {
  static constexpr Form kForms[] = {Form::Xml, Form::Json, Form::Text};
  // The two arrays pair by index: "json" matches at 1 and gives Form::Json. The assertion compares
  // lengths only, so a reordering must be made in both. Plain has no name and cannot be asked for
  // here.
  static_assert(std::size(kForms) == std::size(kFormNames));
  for (std::size_t i = 0; i < std::size(kFormNames); ++i) {
    if (name == kFormNames[i]) {
      return kForms[i];
    }
  }
  return std::nullopt;
}

kt::Result<std::string> show(const PlistValue& value, Form form) {
  switch (form) {
    case Form::Xml:
      return xml(value);
    case Form::Json:
      return JsonWriter::toJson(value, JsonWriter::Style::Pretty) + "\n";
    case Form::Plain:
      if (auto s = scalar(value)) {
        return *s;
      }
      return xml(value);
    // The string test has to come before scalar(), which would return the raw characters.
    case Form::Text:
      // Text is for a person at a terminal, which must not be handed an escape sequence.
      if (auto s = value.get<std::string>(); s && PlistText::holdsControls(*s)) {
        return PlistText::quotedForPerson(*s) + "\n";
      }
      if (auto s = scalar(value)) {
        return *s;
      }
      return TextTree::toText(value);
  }
  // Reached only when form holds a number that is none of the enumerators, since each case
  // returns.
  return kt::failure("unknown form");
}

const char* typeName(const PlistValue& value) {
  switch (value.kind()) {
    case PlistValue::Kind::Boolean:
      return "boolean";
    case PlistValue::Kind::Integer:
      return "integer";
    case PlistValue::Kind::Real:
      return "real";
    case PlistValue::Kind::String:
      return "string";
    case PlistValue::Kind::Data:
      return "data";
    case PlistValue::Kind::Date:
      return "date";
    case PlistValue::Kind::Uid:
      return "uid";
    case PlistValue::Kind::Array:
      return "array";
    case PlistValue::Kind::Dictionary:
      return "dictionary";
  }
  return "value";
}

}  // namespace ValueOutput
