/*
 * Pins the exact text that JsonWriter::toJson gives for a value. One table pairs values with their
 * compact JSON and feeds a parameterised test, so a new case needs only a new row. A separate test
 * covers the line breaks and indents of the pretty style. Results are compared as whole strings,
 * so a change in number form, escaping, date layout or key order shows up as a failure.
 */
#include "JsonWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// toJson returns its text directly, with no error to check: a value JSON has no form for still
// gives a string, such as "NaN" for a NaN.
std::string compact(const PlistValue& v) {
  return JsonWriter::toJson(v, JsonWriter::Style::Compact);
}

// Counts from 2001-01-01T00:00:00Z, negative before it. For example, 730900800 is 8459.5 days:
// 8400 to the start of 2024, 59 more to 29 February, and half a day to noon.
PlistValue date(double secondsSince2001) {
  return PlistValue(PlistDate{secondsSince2001});
}

// Written as base64, padded with = to a multiple of four characters. The bytes ff fe 00 split into
// the six-bit groups 63, 63, 56 and 0, which give //4A. That row passes its length because of the
// zero byte at the end.
PlistValue data(const std::string& bytes) {
  return PlistValue(PlistData{std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

// The json field holds the whole output, so a string's expected text includes its quotes. The name
// becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct Case {
  const char* name;
  PlistValue value;
  std::string json;
};

// Some literals are split, as in "a\xff" "b", because a \x escape takes in every hex digit that
// follows and would swallow the b. Malformed UTF-8 gives one U+FFFD for each byte, not one for the
// sequence: the two bytes c0 af become two. The byte 0x7f is written unescaped, unlike the control
// characters below 0x20. Dictionary keys come out in byte order, so "B" (0x42) stands before "a"
// (0x61).
const Case kCases[] = {
    {"IntegerMin", PlistValue(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
    {"IntegerMax", PlistValue(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
    {"UnsignedMax", PlistValue(PlistInteger::fromUnsigned(UINT64_MAX)), "18446744073709551615"},
    {"RealShortestRoundTrip", PlistValue(0.1), "0.1"},
    {"RealWholeKeepsItsPoint", PlistValue(3.0), "3.0"},
    {"RealNegativeZero", PlistValue(-0.0), "-0.0"},
    {"RealExponent", PlistValue(1e300), "1e+300"},
    // nlohmann's form, which writes out up to 15 digits before the point and from 0.0001 on;
    // it reads back as the same double, as JsonReader's round trip checks.
    {"RealWrittenOut", PlistValue(1e14), "100000000000000.0"},
    {"RealSmallWrittenOut", PlistValue(1e-4), "0.0001"},
    {"RealLargeInExponentForm", PlistValue(123456789012345678.0), "1.2345678901234568e+17"},
    {"RealNaN", PlistValue(std::nan("")), "\"NaN\""},
    {"RealInfinity", PlistValue(HUGE_VAL), "\"Infinity\""},
    {"RealMinusInfinity", PlistValue(-HUGE_VAL), "\"-Infinity\""},
    {"Escapes", PlistValue("q\" b\\ n\n r\r t\t \x01 \x1f \x7f"),
     R"("q\" b\\ n\n r\r t\t \u0001 \u001f )"
     "\x7f\""},
    {"Utf8KeptAsIs", PlistValue("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
     "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
    // Each byte that starts no well-formed sequence becomes U+FFFD, so the output stays JSON.
    {"StrayByte",
     PlistValue("a\xff"
                "b"),
     "\"a\xef\xbf\xbd"
     "b\""},
    {"Overlong", PlistValue("\xc0\xaf"), "\"\xef\xbf\xbd\xef\xbf\xbd\""},
    // An unpaired surrogate, as one read from a binary file's UTF-16 is held, keeps its escape.
    {"Surrogate", PlistValue("\xed\xa0\x80"), R"("\ud800")"},
    {"LowSurrogateBetweenLetters",
     PlistValue("a\xed\xbf\xbf"
                "b"),
     R"("a\udfffb")"},
    {"SurrogateCutShort", PlistValue("\xed\xa0"), "\"\xef\xbf\xbd\xef\xbf\xbd\""},
    {"Nul", PlistValue(std::string("a\0b", 3)), R"("a\u0000b")"},
    {"LineSeparatorKept",
     PlistValue("a\xe2\x80\xa8"
                "b"),
     "\"a\xe2\x80\xa8"
     "b\""},
    // U+E000 stands for a surrogate on the way through nlohmann: one in the text stays itself.
    {"PrivateUseE000", PlistValue("\xee\x80\x80"), "\"\xee\x80\x80\""},
    {"PrivateUseE000BesideASurrogate",
     PlistValue("\xee\x80\x80\xed\xa0\x80\xee\x80\x80"
                "d800"),
     "\"\xee\x80\x80\\ud800\xee\x80\x80"
     "d800\""},
    {"SurrogateInAKey", PlistValue(PlistDictionary{{"\xed\xb0\x80", 1}}), R"({"\udc00":1})"},
    // Both keys stay, though they read the same once the stray bytes are replaced.
    {"KeysThatDifferOnlyInStrayBytes", PlistValue(PlistDictionary{{"a\xfe", 1}, {"a\xff", 2}}),
     "{\"a\xef\xbf\xbd\":1,\"a\xef\xbf\xbd\":2}"},
    {"TruncatedAtTheEnd", PlistValue("x\xe2\x82"), "\"x\xef\xbf\xbd\xef\xbf\xbd\""},
    {"AboveU10FFFF", PlistValue("\xf4\x90\x80\x80"), "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    {"DataEmpty", data(""), "\"\""},
    {"DataOneByte", data("f"), "\"Zg==\""},
    {"DataTwoBytes", data("fo"), "\"Zm8=\""},
    {"DataThreeBytes", data("foo"), "\"Zm9v\""},
    {"DataHighBytes", data(std::string("\xff\xfe\x00", 3)), "\"//4A\""},
    {"DateEpoch", date(0), "\"2001-01-01T00:00:00Z\""},
    {"DateUnixEpoch", date(-978307200), "\"1970-01-01T00:00:00Z\""},
    {"DateLeapDay", date(730900800), "\"2024-02-29T12:00:00Z\""},
    {"DateBefore1970", date(-3182198400), "\"1900-03-01T00:00:00Z\""},
    {"DateFraction", date(0.5), "\"2001-01-01T00:00:00.5Z\""},
    // A negative fraction still counts forward from the whole second before it.
    {"DateNegativeFraction", date(-0.25), "\"2000-12-31T23:59:59.75Z\""},
    {"DateLastOfYear9999", date(252423993599), "\"9999-12-31T23:59:59Z\""},
    {"DateYear10000", date(252423993600), "\"+10000-01-01T00:00:00Z\""},
    {"DateYearZero", date(-63145526400), "\"0000-01-01T00:00:00Z\""},
    {"DateBeforeYearZero", date(-63145526400 - 86400), "\"-0001-12-31T00:00:00Z\""},
    {"DateNaN", date(std::nan("")), "\"NaN\""},
    {"Uid", PlistValue(PlistUid{7}), R"({"CF$UID":7})"},
    {"EmptyContainers", PlistValue(PlistArray{PlistValue(PlistDictionary{}), PlistValue(PlistArray{})}),
     "[{},[]]"},
    {"DictionaryKeysEscaped", PlistValue(PlistDictionary{{"a\"b", 1}, {"B", true}}),
     R"({"B":true,"a\"b":1})"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Case. Without it, a failure would print the struct as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class JsonWriterCompact : public ::testing::TestWithParam<Case> {};

TEST_P(JsonWriterCompact, Writes) {
  EXPECT_EQ(compact(GetParam().value), GetParam().json);
}

// The lambda names each test after its row, as in JsonWriter/JsonWriterCompact.Writes/DateEpoch,
// so that one can be picked with a filter. By default the tests would be numbered, and the numbers
// would shift when a row is added.
INSTANTIATE_TEST_SUITE_P(JsonWriter, JsonWriterCompact, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonWriter, PrettyIndentsByTwoSpacesOneMemberPerLine) {
  // The keys are given out of order on purpose of the check: "List" comes first here but after
  // "Empty" in the output. The empty dictionary must stay as {} on its key's line, while the
  // filled ones open onto new lines.
  PlistValue v(PlistDictionary{
      {"List", PlistValue(PlistArray{1, "two"})},
      {"Empty", PlistValue(PlistDictionary{})},
      {"Nested", PlistValue(PlistDictionary{{"x", 1.5}})},
  });
  EXPECT_EQ(JsonWriter::toJson(v, JsonWriter::Style::Pretty),
            "{\n"
            "  \"Empty\": {},\n"
            "  \"List\": [\n"
            "    1,\n"
            "    \"two\"\n"
            "  ],\n"
            "  \"Nested\": {\n"
            "    \"x\": 1.5\n"
            "  }\n"
            "}");
}

}  // namespace
