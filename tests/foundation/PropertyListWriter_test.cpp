#include <gtest/gtest.h>

#include <cmath>

#include "Foundation/PropertyListReader.h"
#include "Foundation/PropertyListWriter.h"

namespace {

std::string xmlOf(const PlistValue& v) {
  auto xml = PropertyListWriter::toXml(v);
  EXPECT_TRUE(xml) << xml.error().message;
  return xml ? *xml : std::string();
}

// The platform's layout: declaration, DOCTYPE, tab indentation, sorted keys, empty containers
// self-closed, data in indented base64 lines.
TEST(PropertyListWriter, WritesThePlatformLayout) {
  PlistDictionary d;
  d["b"] = PlistArray{true, false, 42, -7, 2.5, PlistArray{}, PlistDictionary{}};
  d["a"] = "x";
  d["c"] = PlistDate{611411445.75};
  d["d"] = PlistData{{'h', 'e', 'l', 'l', 'o'}};
  d["e"] = PlistUid{3};
  d["f"] = PlistDictionary{{"k", "v"}};
  EXPECT_EQ(xmlOf(PlistValue(d)),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>a</key>\n"
            "\t<string>x</string>\n"
            "\t<key>b</key>\n"
            "\t<array>\n"
            "\t\t<true/>\n"
            "\t\t<false/>\n"
            "\t\t<integer>42</integer>\n"
            "\t\t<integer>-7</integer>\n"
            "\t\t<real>2.5</real>\n"
            "\t\t<array/>\n"
            "\t\t<dict/>\n"
            "\t</array>\n"
            "\t<key>c</key>\n"
            "\t<date>2020-05-17T12:30:45Z</date>\n"
            "\t<key>d</key>\n"
            "\t<data>\n"
            "\taGVsbG8=\n"
            "\t</data>\n"
            "\t<key>e</key>\n"
            "\t<dict>\n"
            "\t\t<key>CF$UID</key>\n"
            "\t\t<integer>3</integer>\n"
            "\t</dict>\n"
            "\t<key>f</key>\n"
            "\t<dict>\n"
            "\t\t<key>k</key>\n"
            "\t\t<string>v</string>\n"
            "\t</dict>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(PropertyListWriter, EmptyDictionaryIsSelfClosed) {
  EXPECT_EQ(xmlOf(PlistValue(PlistDictionary{})),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict/>\n"
            "</plist>\n");
}

std::string body(const PlistValue& v) {
  std::string xml = xmlOf(PlistValue(PlistArray{v}));
  auto start = xml.find("<array>\n") + 8;
  return xml.substr(start, xml.find("</array>") - start);
}

TEST(PropertyListWriter, WritesScalarsExactly) {
  struct Case {
    PlistValue value;
    const char* xml;
  };
  const Case cases[] = {
      {INT64_MIN, "\t<integer>-9223372036854775808</integer>\n"},
      {PlistInteger::fromUnsigned(UINT64_MAX), "\t<integer>18446744073709551615</integer>\n"},
      {0.1, "\t<real>0.1</real>\n"},
      {1e300, "\t<real>1e+300</real>\n"},
      {-0.0, "\t<real>-0</real>\n"},
      {std::nan(""), "\t<real>nan</real>\n"},
      {HUGE_VAL, "\t<real>+infinity</real>\n"},
      {-HUGE_VAL, "\t<real>-infinity</real>\n"},
      {"a&b<c>d\re", "\t<string>a&amp;b&lt;c&gt;d&#13;e</string>\n"},
      {PlistDate{0}, "\t<date>2001-01-01T00:00:00Z</date>\n"},
      // Whole seconds: the second the instant falls in, also before 2001.
      {PlistDate{-0.25}, "\t<date>2000-12-31T23:59:59Z</date>\n"},
      {PlistDate{-63113904000}, "\t<date>0001-01-01T00:00:00Z</date>\n"},
      {PlistDate{252423993599.9}, "\t<date>9999-12-31T23:59:59Z</date>\n"},
      {PlistDate{3124137600 + 86400 * 59}, "\t<date>2100-03-01T00:00:00Z</date>\n"},
      {PlistData{}, "\t<data>\n\t</data>\n"},
      {PlistData{{0xFF}}, "\t<data>\n\t/w==\n\t</data>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body(c.value), c.xml);
  }
}

TEST(PropertyListWriter, WrapsBase64At76Columns) {
  PlistData data;
  data.bytes.assign(58, 'a');  // 19 groups of four characters fill a line; one byte is left
  std::string line;
  for (int i = 0; i < 19; ++i) {
    line += "YWFh";
  }
  EXPECT_EQ(body(data), "\t<data>\n\t" + line + "\n\tYQ==\n\t</data>\n");
}

// Nothing is written that a reader would turn away or read differently.
TEST(PropertyListWriter, RefusesWhatCannotBeReadBack) {
  const PlistValue cases[] = {
      "bell\a",
      std::string("nul\0byte", 8),
      "\xC3",              // truncated sequence
      "\xC0\xAF",          // overlong '/'
      "\xED\xA0\x80",      // a UTF-16 surrogate
      "\xEF\xBF\xBE",      // U+FFFE
      "\xF4\x90\x80\x80",  // past U+10FFFF
      PlistDictionary{{"key\x01", 1}},
      PlistDate{-63113904001},
      PlistDate{252423993600},
      PlistDate{std::nan("")},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_FALSE(PropertyListWriter::toXml(PlistValue(PlistArray{cases[i]}))) << "case " << i;
  }
}

// A dictionary root and arrays inside it, `containers` in all, with `leaf` in the innermost.
PlistValue nested(int containers, const PlistValue& leaf) {
  PlistValue v = leaf;
  for (int i = 1; i < containers; ++i) {
    v = PlistValue(PlistArray{std::move(v)});
  }
  return PlistValue(PlistDictionary{{"v", std::move(v)}});
}

// The writer's limit is the reader's, counting a UID's dictionary as a level.
TEST(PropertyListWriter, RefusesNestingTheReaderWouldRefuse) {
  constexpr int kMax = PropertyListReader::kMaxNesting;
  auto atLimit = PropertyListWriter::toXml(nested(kMax, 1));
  ASSERT_TRUE(atLimit);
  EXPECT_TRUE(PropertyListReader::parseDictionary(*atLimit));
  EXPECT_FALSE(PropertyListWriter::toXml(nested(kMax + 1, 1)));

  auto uidBelowLimit = PropertyListWriter::toXml(nested(kMax - 1, PlistUid{1}));
  ASSERT_TRUE(uidBelowLimit);
  EXPECT_TRUE(PropertyListReader::parseDictionary(*uidBelowLimit));
  EXPECT_FALSE(PropertyListWriter::toXml(nested(kMax, PlistUid{1})));
}

}  // namespace
