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
  if (auto x = a.get<PlistDate>()) {
    double y = b.get<PlistDate>()->secondsSince2001;
    return (std::isnan(x->secondsSince2001) && std::isnan(y)) || x->secondsSince2001 == y;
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

// One file another program might leave, made by python. Either the file is well-formed and read,
// every value as it holds it, and then its save either reads back (by plistlib and by us) with
// only its dates changed, as XML writes them, or is refused naming the key; or it is malformed,
// holds a value of no kind, or passes the reader's bounds, and reads as no dictionary, saying why.
struct AwkwardFile {
  const char* name;
  const char* python;                      // assigns the file's bytes to `data`
  std::optional<PlistDictionary> kept;     // what we read, when the file is read
  const char* pythonReadsSaved = nullptr;  // what plistlib reads from our save of it, when it is saved
  // A part of the refusal: of the read when nothing is kept, of the save (EILSEQ) when nothing
  // is saved.
  const char* refusedBecause = nullptr;
  std::optional<PlistDictionary> savedAs{};  // what we read from our save, where that is not `kept`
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
  // Seconds since 2001 of the first and last seconds that XML dates carry.
  constexpr double kYear1 = -63113904000, kYear9999End = 252423993599;
  static const std::vector<AwkwardFile> files = {
      {"nul_in_one_byte_string", "data = plistlib.dumps({'v': 'AB\\0CD-1234'}, fmt=plistlib.FMT_BINARY)",
       PlistDictionary{{"v", std::string("AB\0CD-1234", 10)}}, nullptr,
       "the value at \"v\" cannot be written as XML: the control character U+0000"},
      {"nul_in_utf16_key", "data = bplist([dictionary([(1, 2)]), utf16_string([0x41, 0, 0x42]), b'\\x09'])",
       PlistDictionary{{std::string("A\0B", 3), true}}, nullptr,
       "the key \"A\\x00B\" cannot be written as XML: the control character U+0000"},
      {"control_character_in_binary_string",
       "data = plistlib.dumps({'v': 'bell\\x07'}, fmt=plistlib.FMT_BINARY)", PlistDictionary{{"v", "bell\a"}},
       nullptr, "the value at \"v\" cannot be written as XML: the control character U+0007"},
      {"unpaired_surrogate_in_binary_string", "data = one(utf16_string([0x41, 0xD800, 0x42]))",
       PlistDictionary{{"v",
                        "A\xED\xA0\x80"
                        "B"}},
       nullptr, "the value at \"v\" cannot be written as XML: an unpaired UTF-16 surrogate"},
      {"fffe_in_binary_string", "data = plistlib.dumps({'v': '\\ufffe'}, fmt=plistlib.FMT_BINARY)",
       PlistDictionary{{"v", "\xEF\xBF\xBE"}}, nullptr,
       "the value at \"v\" cannot be written as XML: the noncharacter U+FFFE"},
      // pugixml would read a UTF-16 document's lone surrogate as something else.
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
       PlistDictionary{{"a\x01"
                        "b",
                        true}},
       nullptr, "the key \"a\\x01b\" cannot be written as XML: the control character U+0001"},
      {"character_reference_1", "data = xml('<dict><key>v</key><string>&#1;</string></dict>').encode()",
       PlistDictionary{{"v", "\x01"}}, nullptr,
       "the value at \"v\" cannot be written as XML: the control character U+0001"},
      {"character_reference_fffe",
       "data = xml('<dict><key>v</key><string>&#xFFFE;</string></dict>').encode()",
       PlistDictionary{{"v", "\xEF\xBF\xBE"}}, nullptr,
       "the value at \"v\" cannot be written as XML: the noncharacter U+FFFE"},
      {"invalid_utf8",
       "data = xml('<dict><key>v</key><string>@</string></dict>').encode().replace(b'@', b'\\xff')",
       PlistDictionary{{"v", "\xFF"}}, nullptr,
       "the value at \"v\" cannot be written as XML: not valid UTF-8"},
      {"date_year_0", "data = xml('<dict><key>v</key><date>0000-06-01T00:00:00Z</date></dict>').encode()",
       PlistDictionary{{"v", PlistDate{-63132393600}}}, "{'v': datetime.datetime(1, 1, 1)}", nullptr,
       PlistDictionary{{"v", PlistDate{kYear1}}}},
      // The platform's distant past, in year 0, and a date before any calendar's.
      {"date_distant_past", "data = one(b'\\x33' + struct.pack('>d', -63114076800))",
       PlistDictionary{{"v", PlistDate{-63114076800}}}, "{'v': datetime.datetime(1, 1, 1)}", nullptr,
       PlistDictionary{{"v", PlistDate{kYear1}}}},
      {"date_year_minus_4000", "data = one(b'\\x33' + struct.pack('>d', -1.9e11))",
       PlistDictionary{{"v", PlistDate{-1.9e11}}}, "{'v': datetime.datetime(1, 1, 1)}", nullptr,
       PlistDictionary{{"v", PlistDate{kYear1}}}},
      {"date_minus_infinity", "data = one(b'\\x33' + struct.pack('>d', -math.inf))",
       PlistDictionary{{"v", PlistDate{-HUGE_VAL}}}, "{'v': datetime.datetime(1, 1, 1)}", nullptr,
       PlistDictionary{{"v", PlistDate{kYear1}}}},
      {"date_past_9999", "data = one(b'\\x33' + struct.pack('>d', 1e12))",
       PlistDictionary{{"v", PlistDate{1e12}}}, "{'v': datetime.datetime(9999, 12, 31, 23, 59, 59)}", nullptr,
       PlistDictionary{{"v", PlistDate{kYear9999End}}}},
      {"date_nan", "data = one(b'\\x33' + struct.pack('>d', math.nan))",
       PlistDictionary{{"v", PlistDate{std::nan("")}}}, nullptr,
       "the value at \"v\" cannot be written as XML: a date that is not a number"},
      {"date_with_microseconds",
       "import datetime\n"
       "data = plistlib.dumps({'v': datetime.datetime(2020, 5, 17, 12, 30, 45, 123456)}, "
       "fmt=plistlib.FMT_BINARY)",
       PlistDictionary{{"v", PlistDate{611411445.123456}}},
       "{'v': datetime.datetime(2020, 5, 17, 12, 30, 45)}", nullptr,
       PlistDictionary{{"v", PlistDate{611411445}}}},
      // Floored toward the past, as plistlib writes it: half a second before 2001 is written as
      // the second before.
      {"date_with_microseconds_before_2001",
       "import datetime\n"
       "data = plistlib.dumps({'v': datetime.datetime(2000, 12, 31, 23, 59, 59, 500000)}, "
       "fmt=plistlib.FMT_BINARY)",
       PlistDictionary{{"v", PlistDate{-0.5}}}, "{'v': datetime.datetime(2000, 12, 31, 23, 59, 59)}", nullptr,
       PlistDictionary{{"v", PlistDate{-1}}}},
      {"nan_with_payload", "data = one(b'\\x23' + struct.pack('>Q', 0x7FF8000000000001))",
       PlistDictionary{{"v", std::bit_cast<double>(std::uint64_t{0x7FF8000000000001})}}, nullptr,
       "the value at \"v\" cannot be written as XML: a NaN real with a payload"},
      {"root_cf_uid_xml", "data = xml('<dict><key>CF$UID</key><integer>5</integer></dict>').encode()",
       std::nullopt, nullptr, "the root is not a dictionary"},
      {"root_cf_uid_binary", "data = plistlib.dumps({'CF$UID': 5}, fmt=plistlib.FMT_BINARY)", std::nullopt,
       nullptr, "the root is not a dictionary"},
      {"one_byte_string_outside_ascii", "data = one(b'\\x52c\\xe9')", std::nullopt, nullptr, "outside ASCII"},
      {"binary_set", "data = one(b'\\xc1\\x01')", std::nullopt, nullptr, "a kind property lists do not hold"},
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
