#pragma once

// Property-list helpers shared by the reader's tests and the robustness suite.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/PlistValue.h"
#include "Foundation/PropertyListWriter.h"
#include "test_support.h"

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

// One file another program might leave, made by python: either every value in it comes back
// unchanged through a read, a save and a read by plistlib and by us, or the file reads as no
// dictionary, saying why, so that the store never saves over it.
struct AwkwardFile {
  const char* name;
  const char* python;                      // assigns the file's bytes to `data`
  std::optional<PlistDictionary> kept;     // what we read, when the file is read
  const char* pythonReadsSaved = nullptr;  // what plistlib reads from our save of it
  const char* refusedBecause = nullptr;    // a part of the refusal, when it is refused
};

inline constexpr const char* kAwkwardPrelude = R"(
import math, os, plistlib, struct, sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[2])
from bplist import array, ascii_string, bplist, dictionary, utf16_string
def xml(body, declaration='<?xml version="1.0" encoding="UTF-8"?>'):
    return declaration + '<plist version="1.0">' + body + '</plist>'
def one(value_object):
    # {"v": value}, in the binary encoding
    return bplist([dictionary([(1, 2)]), ascii_string("v"), value_object])
)";

inline const std::vector<AwkwardFile>& awkwardFiles() {
  static const std::vector<AwkwardFile> files = {
      {"nul_in_one_byte_string", "data = plistlib.dumps({'v': 'AB\\0CD-1234'}, fmt=plistlib.FMT_BINARY)",
       std::nullopt, nullptr, "the control character U+0000"},
      {"nul_in_utf16_key", "data = bplist([dictionary([(1, 2)]), utf16_string([0x41, 0, 0x42]), b'\\x09'])",
       std::nullopt, nullptr, "the control character U+0000"},
      {"unpaired_surrogate_in_utf16_xml_key",
       "data = xml('<dict><key>Hide\\ud800StatusMenu</key><true/></dict>',"
       " '<?xml version=\"1.0\" encoding=\"UTF-16\"?>').encode('utf-16', 'surrogatepass')",
       std::nullopt, nullptr, "an unpaired UTF-16 surrogate"},
      {"utf16_xml",
       "data = xml('<dict><key>caf\\u00e9 \\U0001F600</key><true/></dict>',"
       " '<?xml version=\"1.0\" encoding=\"UTF-16\"?>').encode('utf-16')",
       PlistDictionary{{"caf\xC3\xA9 \xF0\x9F\x98\x80", true}}, "{'caf\\u00e9 \\U0001F600': True}"},
      {"text_after_plist", "data = xml('<dict/>').encode() + b'junk'", std::nullopt, nullptr,
       "text outside the plist element"},
      {"nul_after_plist", "data = xml('<dict/>').encode() + b'\\0<key>lost</key>'", std::nullopt, nullptr,
       "a NUL byte"},
      {"control_character_in_key", "data = xml('<dict><key>a\\x01b</key><true/></dict>').encode()",
       std::nullopt, nullptr, "the key \"a\\x01b\" cannot be written as XML: the control character U+0001"},
      {"character_reference_1", "data = xml('<dict><key>v</key><string>&#1;</string></dict>').encode()",
       std::nullopt, nullptr, "the control character U+0001"},
      {"character_reference_fffe",
       "data = xml('<dict><key>v</key><string>&#xFFFE;</string></dict>').encode()", std::nullopt, nullptr,
       "U+FFFE"},
      {"invalid_utf8",
       "data = xml('<dict><key>v</key><string>@</string></dict>').encode().replace(b'@', b'\\xff')",
       std::nullopt, nullptr, "not valid UTF-8"},
      {"date_year_0", "data = xml('<dict><key>v</key><date>0000-06-01T00:00:00Z</date></dict>').encode()",
       std::nullopt, nullptr, "outside the years 1 to 9999"},
      {"date_past_9999", "data = one(b'\\x33' + struct.pack('>d', 1e12))", std::nullopt, nullptr,
       "outside the years 1 to 9999"},
      {"date_nan", "data = one(b'\\x33' + struct.pack('>d', math.nan))", std::nullopt, nullptr,
       "a date that is not a number"},
      {"date_with_fraction",
       "import datetime\n"
       "data = plistlib.dumps({'v': datetime.datetime(2020, 5, 17, 12, 30, 45, 500000)}, "
       "fmt=plistlib.FMT_BINARY)",
       std::nullopt, nullptr, "a fraction of a second"},
      {"nan_with_payload", "data = one(b'\\x23' + struct.pack('>Q', 0x7FF8000000000001))", std::nullopt,
       nullptr, "a NaN real with a payload"},
      {"root_cf_uid_xml", "data = xml('<dict><key>CF$UID</key><integer>5</integer></dict>').encode()",
       std::nullopt, nullptr, "the root is not a dictionary"},
      {"root_cf_uid_binary", "data = plistlib.dumps({'CF$UID': 5}, fmt=plistlib.FMT_BINARY)", std::nullopt,
       nullptr, "the root is not a dictionary"},
      {"one_byte_string_outside_ascii", "data = one(b'\\x52c\\xe9')", std::nullopt, nullptr, "outside ASCII"},
      {"empty_utf16_string", "data = one(b'\\x60')", PlistDictionary{{"v", ""}}, "{'v': ''}"},
      {"integer_leading_zeros", "data = xml('<dict><key>v</key><integer>0123</integer></dict>').encode()",
       PlistDictionary{{"v", 123}}, "{'v': 123}"},
      {"uid_64_bits", "data = plistlib.dumps({'v': plistlib.UID(2**40)}, fmt=plistlib.FMT_BINARY)",
       PlistDictionary{{"v", PlistUid{std::uint64_t{1} << 40}}}, "{'v': {'CF$UID': 2**40}}"},
      // The UID is spelt in XML as a dictionary, one level past the deepest array.
      {"uid_past_deepest_nesting",
       "objects = [b'\\xd1\\x00\\x01\\x00\\x02', ascii_string('v')]\n"
       "objects += [b'\\xa1' + (i + 3).to_bytes(2, 'big') for i in range(511)]\n"
       "data = bplist(objects + [b'\\x80\\x01'], ref_size=2)",
       std::nullopt, nullptr, "nested too deeply"},
      {"float32_real", "data = one(b'\\x22' + struct.pack('>f', 0.5))", PlistDictionary{{"v", 0.5}},
       "{'v': 0.5}"},
      {"nan_real", "data = plistlib.dumps({'v': math.nan}, fmt=plistlib.FMT_BINARY)",
       PlistDictionary{{"v", std::nan("")}}, "{'v': math.nan}"},
      {"carriage_return_and_tab", "data = plistlib.dumps({'v\\t': 'a\\r\\nb\\rc'}, fmt=plistlib.FMT_BINARY)",
       PlistDictionary{{"v\t", "a\r\nb\rc"}}, "{'v\\t': 'a\\r\\nb\\rc'}"},
  };
  return files;
}

// Writes the file at path that `script` makes, after kAwkwardPrelude: it assigns the bytes to
// `data`.
inline void makeFileWithPython(const std::string& script, const std::string& path) {
  auto made = runPython(
      std::string(kAwkwardPrelude) + script + "\nwith open(sys.argv[1], 'wb') as f:\n    f.write(data)\n",
      {path, KT_TEST_SUPPORT_DIR});
  ASSERT_EQ(made.exitCode, 0) << made.err;
}

}  // namespace kt::test
