#include "JsonWriter.h"

#include <cmath>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "Foundation/Base64.h"
#include "Foundation/NSString.h"
#include "KeyPath.h"
#include "PlistText.h"
#include "ValueInput.h"

namespace JsonWriter {

namespace {

// Members in the dictionary's own (sorted) order.
using Json = nlohmann::ordered_json;

// JSON can escape an unpaired surrogate ("\ud800"), but nlohmann writes only the code points of
// well-formed UTF-8. Such a surrogate goes to it as this private-use character and the unit's
// four hexadecimal digits, and becomes its escape once the text is written; the character itself,
// where a string holds it, goes doubled.
constexpr std::string_view kMark = "\xEE\x80\x80";  // U+E000
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The low bits of an unpaired surrogate in UTF-8's pattern (ED A0-BF 80-BF) at s[i], or nothing.
std::optional<unsigned> surrogateAt(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (i + 2 < s.size() && byte(i) == 0xED && (byte(i + 1) & 0xE0) == 0xA0 && (byte(i + 2) & 0xC0) == 0x80) {
    return 0xD000 | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
  }
  return std::nullopt;
}

// Turns the marks back into what they stand for.
std::string unmarked(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, from)) {
    out.append(text, from, at - from);
    const std::size_t after = at + kMark.size();
    if (text.compare(after, kMark.size(), kMark) == 0) {
      out += kMark;
      from = after + kMark.size();
    } else {
      out += "\\u";
      out.append(text, after, 4);
      from = after + 4;
    }
  }
  out.append(text, from);
  return out;
}

// A one-member object whose key JsonReader takes as a type.
bool looksTagged(const PlistDictionary& d) {
  if (d.size() != 1) {
    return false;
  }
  const std::string& key = d.begin()->first;
  return key == "$data" || key == "$date" || key == "$real" || key == "$dict";
}

class Writer {
 public:
  explicit Writer(bool tagged) : tagged_(tagged) {}

  Json value(const PlistValue& v) {
    if (tagged_) {
      if (auto json = taggedValue(v)) {
        return std::move(*json);
      }
    }
    if (auto b = v.get<bool>()) {
      return *b;
    }
    if (auto i = v.get<PlistInteger>()) {
      return i->isBigUnsigned() ? Json(i->asUnsigned()) : Json(i->asSigned());
    }
    if (auto r = v.get<double>()) {
      // JSON has no non-finite numbers: those go out as strings.
      return std::isfinite(*r) ? Json(*r) : Json(PlistText::realText(*r));
    }
    if (auto s = v.get<std::string>()) {
      return string(*s);
    }
    if (auto d = v.get<PlistData>()) {
      return base64(d->bytes);
    }
    if (auto date = v.get<PlistDate>()) {
      return PlistText::iso8601(*date);
    }
    if (auto uid = v.get<PlistUid>()) {
      return member("CF$UID", uid->value);
    }
    if (auto array = v.get<PlistArray>()) {
      Json out = Json::array();
      out.get_ref<Json::array_t&>().reserve(array->size());
      for (const PlistValue& element : *array) {
        out.push_back(value(element));
      }
      return out;
    }
    return dictionary(*v.get<PlistDictionary>());
  }

  Json dictionary(const PlistDictionary& d) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    members.reserve(d.size());
    for (const auto& [key, member] : d) {
      path_.push_back(escapeKey(key));
      Json written = value(member);
      path_.pop_back();
      // Appended, not inserted: the keys are distinct already, and inserting searches them all,
      // which is quadratic. Two keys that differ only in bytes that are not UTF-8 both stay.
      members.Container::emplace_back(string(key), std::move(written));
    }
    return out;
  }

  std::string dump(const Json& json, Style style) const {
    std::string text = json.dump(style == Style::Pretty ? 2 : -1);
    return marked_ ? unmarked(text) : text;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // A string as nlohmann can write it: each byte that starts no well-formed UTF-8 sequence as
  // U+FFFD, so the output is always JSON, and unpaired surrogates marked.
  std::string string(const std::string& s) {
    if (ValueInput::validUtf8(s) && s.find(kMark) == std::string::npos) {
      return s;
    }
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
      if (s.compare(i, kMark.size(), kMark) == 0) {
        out += kMark;
        out += kMark;
        marked_ = true;
        i += kMark.size();
      } else if (const std::size_t length = utf8SequenceLength(s, i); length > 0) {
        out.append(s, i, length);
        i += length;
      } else if (auto unit = surrogateAt(s, i)) {
        out += kMark;
        appendHexByte(out, static_cast<std::uint8_t>(*unit >> 8));
        appendHexByte(out, static_cast<std::uint8_t>(*unit & 0xFF));
        marked_ = true;
        i += 3;
      } else {
        out += kReplacement;
        ++i;
      }
    }
    return out;
  }

  static Json member(const char* key, Json value) {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().Container::emplace_back(key, std::move(value));
    return out;
  }

  // The values plain JSON would change, in JsonReader's forms; nothing for the others.
  std::optional<Json> taggedValue(const PlistValue& v) {
    if (auto s = v.get<std::string>()) {
      if (!ValueInput::validUtf8(*s)) {
        fail("is not valid UTF-8, which JSON cannot carry");
      }
      return std::nullopt;
    }
    if (auto r = v.get<double>(); r && !std::isfinite(*r)) {
      return member("$real", PlistText::realText(*r));
    }
    if (auto d = v.get<PlistData>()) {
      return member("$data", base64(d->bytes));
    }
    if (auto date = v.get<PlistDate>()) {
      // The text form holds microseconds and the years 1 to 9999; any other date goes as its
      // number, and one that is no number as its name, as JSON has no such numbers.
      const std::string text = PlistText::iso8601(*date);
      if (auto back = ValueInput::date(text); back && *back == *date) {
        return member("$date", text);
      }
      if (!std::isfinite(date->secondsSince2001)) {
        return member("$date", PlistText::realText(date->secondsSince2001));
      }
      return member("$date", date->secondsSince2001);
    }
    if (auto d = v.get<PlistDictionary>()) {
      for (const auto& [key, unused] : *d) {
        if (!ValueInput::validUtf8(key)) {
          fail("holds a key that is not valid UTF-8, which JSON cannot carry");
          return Json::object();
        }
      }
      if (looksTagged(*d)) {
        // Only the wrapped object itself is literal; its members are written as ever.
        return member("$dict", dictionary(*d));
      }
    }
    return std::nullopt;
  }

  void fail(const std::string& why) {
    if (error_) {
      return;
    }
    std::string where;
    for (const std::string& p : path_) {
      where += (where.empty() ? "" : ":") + p;
    }
    error_ = (where.empty() ? "the value" : "'" + where + "'") + " " + why;
  }

  bool tagged_;
  bool marked_ = false;
  std::vector<std::string> path_;
  std::optional<std::string> error_;
};

}  // namespace

std::string toJson(const PlistValue& value, Style style) {
  Writer writer(false);
  return writer.dump(writer.value(value), style);
}

std::string toJson(const PlistDictionary& dictionary, Style style) {
  Writer writer(false);
  return writer.dump(writer.dictionary(dictionary), style);
}

kt::Result<std::string> toTaggedJson(const PlistValue& value, Style style) {
  Writer writer(true);
  Json json = writer.value(value);
  if (writer.error()) {
    return kt::failure(*writer.error());
  }
  return writer.dump(json, style);
}

}  // namespace JsonWriter
