#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string>

#include "Foundation/PropertyListBounds.h"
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
  d["c"] = PlistDate{611411445};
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
      {-std::nan(""), "\t<real>-nan</real>\n"},
      {HUGE_VAL, "\t<real>+infinity</real>\n"},
      {-HUGE_VAL, "\t<real>-infinity</real>\n"},
      {"a&b<c>d\re", "\t<string>a&amp;b&lt;c&gt;d&#13;e</string>\n"},
      {PlistDate{0}, "\t<date>2001-01-01T00:00:00Z</date>\n"},
      {PlistDate{-1}, "\t<date>2000-12-31T23:59:59Z</date>\n"},
      {PlistDate{-63113904000}, "\t<date>0001-01-01T00:00:00Z</date>\n"},
      {PlistDate{252423993599}, "\t<date>9999-12-31T23:59:59Z</date>\n"},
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

// Nothing is written that a reader would turn away or read differently, and the refusal names
// the key and says whether the value cannot be carried or the whole is too large.
TEST(PropertyListWriter, RefusesWhatCannotBeReadBackNamingTheKey) {
  struct Case {
    PlistDictionary root;
    int code;
    std::string says;
  };
  const Case cases[] = {
      {{{"k", "bell\a"}}, EILSEQ, "value at \"k\" cannot be written as XML: the control character U+0007"},
      {{{"k", std::string("AB\0CD-1234", 10)}},
       EILSEQ,
       "\"k\" cannot be written as XML: the control character U+0000"},
      {{{"k", "\xC3"}}, EILSEQ, "not valid UTF-8"},                        // truncated sequence
      {{{"k", "\xC0\xAF"}}, EILSEQ, "not valid UTF-8"},                    // overlong '/'
      {{{"k", "a\xED\xA0\x80"}}, EILSEQ, "an unpaired UTF-16 surrogate"},  // as a lone one is read
      {{{"k", "\xED\xB0\x80"}}, EILSEQ, "an unpaired UTF-16 surrogate"},   // a low one, at the end
      {{{"k", "\xED\xA0\xBD\xED\xB8\x80"}}, EILSEQ, "surrogate"},          // a pair in CESU-8
      {{{"k", "\xED\xA0"}}, EILSEQ, "not valid UTF-8"},                    // cut short
      {{{"k", "\xEF\xBF\xBE"}}, EILSEQ, "U+FFFE"},                         // U+FFFE
      {{{"k", "\xF4\x90\x80\x80"}}, EILSEQ, "not valid UTF-8"},            // past U+10FFFF
      {{{"a", PlistArray{1, PlistDictionary{{"key\x01", 1}}}}}, EILSEQ, "the key \"a/[1]/key\\x01\""},
      // A quote in a key does not end the message's quotes, and a long key is cut short.
      {{{"say \"hi\"" + std::string(40, 'x'), "bell\a"}},
       EILSEQ,
       "value at \"say \\\"hi\\\"" + std::string(32, 'x') + "...\" cannot be written as XML"},
      {{{"k", PlistDate{std::nan("")}}},
       EILSEQ,
       "value at \"k\" cannot be written as XML: a date that is not a number"},
      {{{"k", std::bit_cast<double>(std::uint64_t{0x7FF8000000000001})}},
       EILSEQ,
       "a NaN real with a payload"},
      // It would read back as a UID, and the file as no dictionary.
      {{{"CF$UID", 5}}, EILSEQ, "the root dictionary would read back as a UID"},
      {{{"k", PlistDictionary{{"CF$UID", 0}}}}, EILSEQ, "the dictionary at \"k\" would read back as a UID"},
      {{{"k", PlistArray(PropertyListBounds::kMaxNodes - 2, true)}},
       EFBIG,
       "too large: more than 524,288 values and keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    auto xml = PropertyListWriter::toXml(c.root);
    ASSERT_FALSE(xml);
    EXPECT_EQ(xml.error().code, c.code);
    EXPECT_NE(xml.error().message.find(c.says), std::string::npos) << xml.error().message;
    EXPECT_FALSE(PropertyListWriter::measure(c.root));
  }
  // Next to the UID's shape, dictionaries that stay dictionaries.
  for (const PlistDictionary& root : {PlistDictionary{{"CF$UID", -1}}, PlistDictionary{{"CF$UID", "5"}},
                                      PlistDictionary{{"CF$UID", 5}, {"x", true}}}) {
    auto xml = PropertyListWriter::toXml(root);
    ASSERT_TRUE(xml) << xml.error().message;
    EXPECT_EQ(PropertyListReader::parseDictionary(*xml).value_or(PlistDictionary{}), root);
  }
}

// XML dates hold whole seconds of the years 1 to 9999: a fraction is floored toward the past, as
// other writers of the form do, and a date outside is written as the nearest end.
TEST(PropertyListWriter, WritesDatesFlooredAndClampedToTheXmlForm) {
  struct Case {
    double since2001;
    const char* xml;
  };
  const Case cases[] = {
      {0.5, "2001-01-01T00:00:00Z"},
      {-0.5, "2000-12-31T23:59:59Z"},     // toward the past, not toward 2001
      {-1e-300, "2000-12-31T23:59:59Z"},  // however little before the epoch
      {-0.0, "2001-01-01T00:00:00Z"},
      {611411445.999999, "2020-05-17T12:30:45Z"},
      {-978307199.25, "1970-01-01T00:00:00Z"},
      {-63113904000.5, "0001-01-01T00:00:00Z"},  // floored past the first second, then clamped
      {-63113904001, "0001-01-01T00:00:00Z"},
      {-1e300, "0001-01-01T00:00:00Z"},
      {-HUGE_VAL, "0001-01-01T00:00:00Z"},
      {252423993599.75, "9999-12-31T23:59:59Z"},
      {252423993600, "9999-12-31T23:59:59Z"},
      {HUGE_VAL, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since2001);
    const PlistDate date{c.since2001};
    EXPECT_EQ(body(date), std::string("\t<date>") + c.xml + "</date>\n");
    auto back = PropertyListReader::parseDictionary(xmlOf(PlistValue(PlistDictionary{{"d", date}})));
    ASSERT_TRUE(back) << back.error().message;
    const auto written = PropertyListWriter::xmlDate(date);
    ASSERT_TRUE(written);
    EXPECT_EQ(back->at("d"), PlistValue(*written)) << "xmlDate says what is written";
    EXPECT_EQ(std::bit_cast<std::uint64_t>(written->secondsSince2001),
              std::bit_cast<std::uint64_t>(back->at("d").get<PlistDate>()->secondsSince2001));
  }
  EXPECT_FALSE(PropertyListWriter::xmlDate(PlistDate{std::nan("")}));
}

// The writer's bounds are the reader's: at each bound the file is written and read back; one
// past it, neither.
TEST(PropertyListWriter, WritesUpToTheReadersBoundsAndNoFurther) {
  // The root, the key and the array are three of the nodes.
  const std::uint64_t items = PropertyListBounds::kMaxNodes - 3;
  PlistDictionary root{{"v", PlistArray(items, true)}};
  auto xml = PropertyListWriter::toXml(root);
  ASSERT_TRUE(xml) << xml.error().message;
  EXPECT_EQ(PropertyListWriter::measure(root).value_or(0), xml->size());
  auto back = PropertyListReader::parseDictionary(*xml);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->at("v").get<PlistArray>()->size(), items);

  root["v"].get<PlistArray>()->push_back(true);
  EXPECT_EQ(PropertyListWriter::toXml(root).error().code, EFBIG);

  // Indentation alone takes the XML past the size cap: 500 levels of tabs before each of 140,000
  // booleans, far fewer nodes than the bound.
  PlistValue deep = PlistArray(140000, false);
  for (int i = 0; i < 500; ++i) {
    PlistArray outer;
    outer.push_back(std::move(deep));  // not a braced list, which would copy the whole
    deep = PlistValue(std::move(outer));
  }
  auto tooLarge = PropertyListWriter::toXml(PlistDictionary{{"v", std::move(deep)}});
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().code, EFBIG);
  EXPECT_NE(tooLarge.error().message.find("more than the 64 MiB a file may hold"), std::string::npos)
      << tooLarge.error().message;

  // Strings and data: the bound on their bytes.
  PlistDictionary strings{{"a", std::string(PropertyListBounds::kMaxPayloadBytes - 1, 'x')}};
  EXPECT_TRUE(PropertyListWriter::measure(strings)) << "the key's byte counts too";
  strings["a"].get<std::string>()->push_back('x');
  EXPECT_EQ(PropertyListWriter::measure(strings).error().code, EFBIG);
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
