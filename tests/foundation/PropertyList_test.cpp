/*
 * Sends one dictionary of mixed value kinds through the writer and back through the reader, first
 * in memory, then by way of a file on disk. Each comparison builds the expected dictionary afresh,
 * so it never shares an object with what was written.
 */
#include <gtest/gtest.h>

#include "Foundation/PropertyListReader.h"
#include "Foundation/PropertyListWriter.h"
#include "test_support.h"

namespace {

using kt::test::TempDir;

PlistDictionary sample() {
  PlistDictionary d;
  d["HideStatusMenu"] = true;
  d["count"] = std::int64_t{-1};
  // Above INT64_MAX, so no signed 64-bit integer could carry it.
  d["big"] = PlistInteger::fromUnsigned(UINT64_MAX);
  // Mixes a two-byte UTF-8 character with the ampersand and angle brackets that XML must escape.
  d["name"] = "caf\xC3\xA9 & <co>";
  d["pi"] = 3.141592653589793;
  d["list"] = PlistArray{PlistValue(1), PlistValue("two"), PlistValue(PlistArray{})};
  d["blob"] = PlistData{{0, 1, 2, 255}};
  d["when"] = PlistDate{100};
  d["ref"] = PlistUid{7};
  d["empty"] = PlistDictionary{};
  return d;
}

TEST(PropertyListSmoke, XmlRoundTrip) {
  auto xml = PropertyListWriter::toXml(PlistValue(sample()));
  ASSERT_TRUE(xml) << xml.error().message;
  auto back = PropertyListReader::parseDictionary(*xml);
  ASSERT_TRUE(back) << back.error().message << "\n" << *xml;
  EXPECT_EQ(*back, sample()) << *xml;
}

TEST(PropertyListSmoke, ReadsFileAndReportsIdentity) {
  TempDir dir;
  auto xml = PropertyListWriter::toXml(PlistValue(sample()));
  ASSERT_TRUE(xml);
  kt::test::writeFile(dir / "a.plist", *xml);
  auto contents = PropertyListReader::readDictionaryFile(dir / "a.plist");
  ASSERT_TRUE(contents) << contents.error().message;
  EXPECT_EQ(contents->dictionary, sample());
  EXPECT_EQ(contents->identity, kt::test::identityOf(dir / "a.plist"));
}

}  // namespace
