#pragma once

// Property-list helpers shared by the reader's tests and the robustness suite.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Foundation/PlistValue.h"
#include "Foundation/PropertyListWriter.h"

namespace kt::test {

// Equality that also holds for NaN and tells -0.0 from 0.0: a real must come back bit for bit.
inline bool same(const PlistValue& a, const PlistValue& b) {
  if (a.kind() != b.kind()) {
    return false;
  }
  if (auto x = a.get<double>()) {
    double y = *b.get<double>();
    return (std::isnan(*x) && std::isnan(y)) ||
           std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(y);
  }
  if (auto x = a.get<PlistArray>()) {
    auto& y = *b.get<PlistArray>();
    return x->size() == y.size() && std::equal(x->begin(), x->end(), y.begin(), same);
  }
  if (auto x = a.get<PlistDictionary>()) {
    auto& y = *b.get<PlistDictionary>();
    return x->size() == y.size() && std::equal(x->begin(), x->end(), y.begin(), [](auto& p, auto& q) {
             return p.first == q.first && same(p.second, q.second);
           });
  }
  return a == b;
}

// The value as XML, for failure messages.
inline std::string describe(const PlistValue& v) {
  auto xml = PropertyListWriter::toXml(v);
  return xml ? *xml : "(unwritable: " + xml.error().message + ")";
}

// A dictionary holding a chain of arrays, `depth` containers in all, in the XML encoding.
inline std::string nestedArraysXml(int depth) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict><key>v</key>";
  for (int i = 1; i < depth; ++i) {
    xml += "<array>";
  }
  for (int i = 1; i < depth; ++i) {
    xml += "</array>";
  }
  return xml + "</dict>\n</plist>\n";
}

// The same in the binary encoding, with 4-byte offsets and references: object 0 the dictionary
// {"v": 2}, object 1 the key, and each array from object 2 on holding the next.
inline std::string nestedArraysBinary(int depth) {
  auto bigEndian = [](std::string& out, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
  };
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets{out.size()};
  out += '\xD1';
  bigEndian(out, 1, 4);
  bigEndian(out, 2, 4);
  offsets.push_back(out.size());
  out += "\x51v";
  for (int i = 2; i <= depth; ++i) {
    offsets.push_back(out.size());
    if (i < depth) {
      out += '\xA1';
      bigEndian(out, static_cast<std::uint64_t>(i + 1), 4);
    } else {
      out += '\xA0';
    }
  }
  const std::uint64_t table = out.size();
  for (auto offset : offsets) {
    bigEndian(out, offset, 4);
  }
  out += std::string(6, '\0');
  out += "\x04\x04";
  bigEndian(out, offsets.size(), 8);
  bigEndian(out, 0, 8);
  bigEndian(out, table, 8);
  return out;
}

}  // namespace kt::test
