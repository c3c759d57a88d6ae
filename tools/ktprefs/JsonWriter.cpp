#include "JsonWriter.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "Foundation/Base64.h"
#include "Foundation/NSString.h"
#include "KeyPath.h"
#include "PlistText.h"
#include "ValueInput.h"

namespace JsonWriter {

namespace {

// JSON's two-character escapes, or null for a byte that has none.
const char* shortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

void appendString(std::string& out, const std::string& s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (const char* escape = shortEscape(c)) {
      out += escape;
      ++i;
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      ++i;
    } else if (const std::size_t length = utf8SequenceLength(s, i); length == 0) {
      // A surrogate in UTF-8's pattern, as an unpaired one from UTF-16 is held, has a JSON escape.
      if (c == 0xED && i + 2 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) {
        const unsigned unit = 0xD000 | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                              (static_cast<unsigned char>(s[i + 2]) & 0x3F);
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", unit);
        out += escape;
        i += 3;
      } else {
        out += "\xEF\xBF\xBD";
        ++i;
      }
    } else {
      out.append(s, i, length);
      i += length;
    }
  }
  out += '"';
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
  Writer(Style style, bool tagged) : pretty_(style == Style::Pretty), tagged_(tagged) {}

  void value(const PlistValue& v, int depth) {
    if (error_) {
      return;
    }
    if (tagged_ && taggedValue(v, depth)) {
      return;
    }
    if (auto b = v.get<bool>()) {
      out_ += *b ? "true" : "false";
    } else if (auto i = v.get<PlistInteger>()) {
      out_ += i->toString();
    } else if (auto r = v.get<double>()) {
      const std::string text = PlistText::realText(*r);
      // JSON has no non-finite numbers: those go out as strings.
      if (std::isfinite(*r)) {
        out_ += text;
      } else {
        appendString(out_, text);
      }
    } else if (auto s = v.get<std::string>()) {
      appendString(out_, *s);
    } else if (auto d = v.get<PlistData>()) {
      appendString(out_, base64(d->bytes));
    } else if (auto date = v.get<PlistDate>()) {
      appendString(out_, PlistText::iso8601(*date));
    } else if (auto uid = v.get<PlistUid>()) {
      out_ += '{';
      appendString(out_, "CF$UID");
      out_ += pretty_ ? ": " : ":";
      out_ += std::to_string(uid->value);
      out_ += '}';
    } else if (auto array = v.get<PlistArray>()) {
      container('[', ']', *array, depth, [&](const PlistValue& element) { value(element, depth + 1); });
    } else if (auto d = v.get<PlistDictionary>()) {
      dictionary(*d, depth);
    }
  }

  void dictionary(const PlistDictionary& d, int depth) {
    container('{', '}', d, depth, [&](const PlistDictionary::value_type& member) {
      appendString(out_, member.first);
      out_ += pretty_ ? ": " : ":";
      path_.push_back(escapeKey(member.first));
      value(member.second, depth + 1);
      path_.pop_back();
    });
  }

  std::string take() { return std::move(out_); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // The values plain JSON would change, in JsonReader's forms; false for the others.
  bool taggedValue(const PlistValue& v, int depth) {
    if (auto s = v.get<std::string>()) {
      if (!ValueInput::validUtf8(*s)) {
        fail("is not valid UTF-8, which JSON cannot carry");
      }
      return false;
    }
    if (auto r = v.get<double>(); r && !std::isfinite(*r)) {
      member("$real", [&] { appendString(out_, PlistText::realText(*r)); });
      return true;
    }
    if (auto d = v.get<PlistData>()) {
      member("$data", [&] { appendString(out_, base64(d->bytes)); });
      return true;
    }
    if (auto date = v.get<PlistDate>()) {
      const std::string text = PlistText::iso8601(*date);
      auto back = ValueInput::date(text);
      member("$date", [&] {
        // The text form holds microseconds and the years 1 to 9999; any other date goes as its
        // number, and one that is no number as its name, as JSON has no such numbers.
        if (back && *back == *date) {
          appendString(out_, text);
        } else if (!std::isfinite(date->secondsSince2001)) {
          appendString(out_, PlistText::realText(date->secondsSince2001));
        } else {
          out_ += PlistText::realText(date->secondsSince2001);
        }
      });
      return true;
    }
    if (auto dictionary = v.get<PlistDictionary>()) {
      for (const auto& [key, unused] : *dictionary) {
        if (!ValueInput::validUtf8(key)) {
          fail("holds a key that is not valid UTF-8, which JSON cannot carry");
          return true;
        }
      }
    }
    if (auto dictionary = v.get<PlistDictionary>(); dictionary && looksTagged(*dictionary)) {
      tagged_ = false;
      member("$dict", [&] {
        // Only the wrapped object itself is literal; its members are written as ever.
        tagged_ = true;
        container('{', '}', *dictionary, depth, [&](const PlistDictionary::value_type& m) {
          appendString(out_, m.first);
          out_ += pretty_ ? ": " : ":";
          path_.push_back(escapeKey(m.first));
          value(m.second, depth + 1);
          path_.pop_back();
        });
      });
      return true;
    }
    return false;
  }

  template <class Each>
  void member(const char* tag, Each each) {
    out_ += '{';
    appendString(out_, tag);
    out_ += pretty_ ? ": " : ":";
    each();
    out_ += '}';
  }

  void fail(const std::string& why) {
    std::string where;
    for (const std::string& p : path_) {
      where += (where.empty() ? "" : ":") + p;
    }
    error_ = (where.empty() ? "the value" : "'" + where + "'") + " " + why;
  }

  template <class Container, class Each>
  void container(char open, char close, const Container& items, int depth, Each each) {
    out_ += open;
    bool first = true;
    for (const auto& item : items) {
      if (!first) {
        out_ += ',';
      }
      first = false;
      newline(depth + 1);
      each(item);
    }
    if (!items.empty()) {
      newline(depth);
    }
    out_ += close;
  }

  void newline(int depth) {
    if (pretty_) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    }
  }

  bool pretty_;
  bool tagged_;
  std::string out_;
  std::vector<std::string> path_;
  std::optional<std::string> error_;
};

}  // namespace

std::string toJson(const PlistValue& value, Style style) {
  Writer writer(style, false);
  writer.value(value, 0);
  return writer.take();
}

std::string toJson(const PlistDictionary& dictionary, Style style) {
  Writer writer(style, false);
  writer.dictionary(dictionary, 0);
  return writer.take();
}

kt::Result<std::string> toTaggedJson(const PlistValue& value, Style style) {
  Writer writer(style, true);
  writer.value(value, 0);
  if (writer.error()) {
    return kt::failure(*writer.error());
  }
  return writer.take();
}

}  // namespace JsonWriter
