#include "TextTree.h"

#include <cstdio>

#include "Foundation/NSString.h"
#include "PlistText.h"

namespace TextTree {

namespace {

// C escapes for what a terminal would not show as it is: control characters, and every byte that
// is no part of well-formed UTF-8 (an unpaired surrogate read from UTF-16 shows as its three).
void quoted(std::string& out, const std::string& s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8SequenceLength(s, i);
      if (length == 0) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x", c);
        out += escape;
        ++i;
      } else {
        out.append(s, i, length);
        i += length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Enough of a large blob to recognise it.
constexpr std::size_t kShownBytes = 24;

void data(std::string& out, const PlistData& d) {
  out += "{length = " + std::to_string(d.bytes.size()) + ", bytes = 0x";
  const std::size_t shown = std::min(d.bytes.size(), kShownBytes);
  for (std::size_t i = 0; i < shown; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", d.bytes[i]);
    out += hex;
  }
  if (shown < d.bytes.size()) {
    out += "...";
  }
  out += '}';
}

void date(std::string& out, const PlistDate& d) {
  std::string iso = PlistText::iso8601(d);
  // "2024-02-29T13:45:10Z" -> "2024-02-29 13:45:10 +0000"; a date with no calendar form stays as it is.
  if (auto t = iso.find('T'); t != std::string::npos && iso.back() == 'Z') {
    iso[t] = ' ';
    iso.pop_back();
    iso += " +0000";
  }
  out += iso;
}

void indent(std::string& out, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void value(std::string& out, const PlistValue& v, int depth) {
  if (auto b = v.get<bool>()) {
    out += *b ? "true" : "false";
  } else if (auto i = v.get<PlistInteger>()) {
    out += i->toString();
  } else if (auto r = v.get<double>()) {
    out += PlistText::realText(*r);
  } else if (auto s = v.get<std::string>()) {
    quoted(out, *s);
  } else if (auto d = v.get<PlistData>()) {
    data(out, *d);
  } else if (auto when = v.get<PlistDate>()) {
    date(out, *when);
  } else if (auto uid = v.get<PlistUid>()) {
    out += "<CFKeyedArchiverUID>{value = " + std::to_string(uid->value) + "}";
  } else if (auto array = v.get<PlistArray>()) {
    out += "[\n";
    for (std::size_t k = 0; k < array->size(); ++k) {
      indent(out, depth + 1);
      out += std::to_string(k) + " => ";
      value(out, (*array)[k], depth + 1);
      out += '\n';
    }
    indent(out, depth);
    out += ']';
  } else if (auto dictionary = v.get<PlistDictionary>()) {
    out += "{\n";
    for (const auto& [key, member] : *dictionary) {
      indent(out, depth + 1);
      quoted(out, key);
      out += " => ";
      value(out, member, depth + 1);
      out += '\n';
    }
    indent(out, depth);
    out += '}';
  }
}

}  // namespace

std::string toText(const PlistValue& v) {
  std::string out;
  value(out, v, 0);
  out += '\n';
  return out;
}

}  // namespace TextTree
