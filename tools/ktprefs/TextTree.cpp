#include "TextTree.h"

#include "Foundation/NSString.h"
#include "PlistText.h"

namespace TextTree {

namespace {

// Enough of a large blob to recognise it.
constexpr std::size_t kShownBytes = 24;

void data(std::string& out, const PlistData& d) {
  out += "{length = " + std::to_string(d.bytes.size()) + ", bytes = 0x";
  const std::size_t shown = std::min(d.bytes.size(), kShownBytes);
  for (std::size_t i = 0; i < shown; ++i) {
    appendHexByte(out, d.bytes[i]);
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
    // C escapes for what a terminal would not show as it is; UTF-8 as it is (an unpaired
    // surrogate read from UTF-16 is no UTF-8, so it shows as its three bytes).
    out += PlistText::quotedForPerson(*s);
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
      out += PlistText::quotedForPerson(key);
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
  // value() leaves its last line open, so it is ended here.
  out += '\n';
  return out;
}

}  // namespace TextTree
