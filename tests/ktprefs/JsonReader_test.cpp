/*
 * Checks that JsonReader gives back the values JsonWriter wrote, and refuses text whose value it
 * could not keep. A table of values is written in tagged form in both styles, parsed, and compared
 * with same(). Random doubles then go through the plain and the tagged form and must match bit for
 * bit. The last test lists texts that must fail to parse, and one value that the tagged writer
 * itself must turn down.
 */
#include "JsonReader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "JsonWriter.h"

namespace {

// The length comes from the std::string, so zero bytes are kept. A literal holding one needs its
// length given, as in std::string("\0\xff", 2), or it would end there.
PlistValue data(const std::string& bytes) {
  return PlistValue(PlistData{std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
}

// Equal, with NaN equal to itself: what a round trip must keep.
bool same(const PlistValue& a, const PlistValue& b) {
  if (auto x = a.get<double>(); x && b.get<double>() && std::isnan(*x)) {
    return std::isnan(*b.get<double>());
  }
  if (auto x = a.get<PlistDate>(); x && b.get<PlistDate>() && std::isnan(x->secondsSince2001)) {
    return std::isnan(b.get<PlistDate>()->secondsSince2001);
  }
  // Goes element by element so that the NaN rules above reach what an array holds. Arrays of
  // unequal size skip the loop and fail at the return. A dictionary goes straight to ==, past
  // these rules.
  if (auto x = a.get<PlistArray>(); x && b.get<PlistArray>()) {
    const auto& y = *b.get<PlistArray>();
    for (std::size_t i = 0; x->size() == y.size() && i < x->size(); ++i) {
      if (!same((*x)[i], y[i])) {
        return false;
      }
    }
    return x->size() == y.size();
  }
  return a == b;
}

struct RoundTrip {
  const char* name;
  PlistValue value;
};

// Values plain JSON would lose or change, each written in the tagged form and read back equal.
const RoundTrip kRoundTrips[] = {
    {"NonFiniteReals", PlistArray{std::nan(""), HUGE_VAL, -HUGE_VAL, -0.0, 0.1, 1e300, 3.0}},
    {"RealsAtTheEdgesOfTheirForms",
     PlistArray{1e14, 1e15, 1e-4, 1e-5, 10.249832153320312, 123456789012345678.0, 5e-324,
                2.2250738585072014e-308, 1.7976931348623157e308}},
    {"WholeIntegerRange",
     PlistArray{PlistValue(std::numeric_limits<std::int64_t>::min()),
                PlistValue(PlistInteger::fromUnsigned(std::numeric_limits<std::uint64_t>::max()))}},
    {"Data", PlistArray{data(""), data(std::string("\0\xff", 2))}},
    {"DatesInTextAndAsNumbers",
     PlistArray{PlistDate{0}, PlistDate{0.25}, PlistDate{-63113904000.0}, PlistDate{1e-9}, PlistDate{1e15}}},
    // JSON has no such numbers: the names the reals take.
    {"NonFiniteDates", PlistArray{PlistDate{std::nan("")}, PlistDate{HUGE_VAL}, PlistDate{-HUGE_VAL}}},
    {"DictionariesThatLookTagged",
     PlistDictionary{{"a", PlistDictionary{{"$data", "not base64"}}},
                     {"b", PlistDictionary{{"$dict", PlistDictionary{{"$date", 1}}}}},
                     {"c", PlistDictionary{{"$other", "x"}}}}},
    {"UidAndStrings", PlistDictionary{{"u", PlistUid{7}}, {"s", ""}, {"t", "caf\xc3\xa9 \"q\" \\"}}},
};

TEST(JsonReader, TaggedJsonReadsBackAsTheSameValue) {
  for (const RoundTrip& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    for (auto style : {JsonWriter::Style::Pretty, JsonWriter::Style::Compact}) {
      auto json = JsonWriter::toTaggedJson(c.value, style);
      // Both ASSERTs end the test at once, since *json and *back need a value to be there. The
      // comparison is an EXPECT, so later rows still run after a mismatch.
      ASSERT_TRUE(json) << json.error().message;
      auto back = JsonReader::parse(*json);
      ASSERT_TRUE(back) << back.error().message << "\n" << *json;
      EXPECT_TRUE(same(*back, c.value)) << *json;
    }
  }
}

// Every finite double, as plain and as tagged JSON writes it, reads back bit for bit.
TEST(JsonReader, RealsReadBackExactly) {
  // The fixed seed gives the same doubles on every run, so a failure can be repeated.
  std::mt19937_64 bits(20240229);
  for (int i = 0; i < 200000; ++i) {
    const double real = std::bit_cast<double>(bits());
    if (!std::isfinite(real)) {
      continue;
    }
    for (const std::string& json :
         {JsonWriter::toJson(PlistValue(real), JsonWriter::Style::Compact),
          JsonWriter::toTaggedJson(PlistValue(real), JsonWriter::Style::Compact).value_or("")}) {
      auto back = JsonReader::parse("[" + json + "]");
      ASSERT_TRUE(back) << json;
      const auto* read = back->get<PlistArray>()->front().get<double>();
      // Tests the pointer, not the number, so 0.0 passes.
      ASSERT_TRUE(read) << json;
      // Compares bits because == would take -0.0 for 0.0.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(*read), std::bit_cast<std::uint64_t>(real)) << json;
    }
  }
}

TEST(JsonReader, RefusesWhatWouldChangeOnTheWayIn) {
  const std::string kRefused[] = {
      "null",
      "[18446744073709551616]",
      "[-9223372036854775809]",
      "{\"a\": 1, \"a\": 2}",
      "[1e999]",
      "{\"$data\": \"***\"}",
      "{\"$date\": \"yesterday\"}",
      "{\"$real\": \"huge\"}",
      "{\"$dict\": 1}",
      "\"\\ud800\"",
      "[1] [2]",
      "",
      std::string(600, '['),
  };
  for (const std::string& text : kRefused) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_FALSE(JsonReader::parse(text));
  }
  // The byte 0xff is not UTF-8, and the tagged form reports it where toJson would replace it. The
  // message must give the path to the string, its keys joined by a colon.
  auto bad = JsonWriter::toTaggedJson(PlistDictionary{{"k", PlistDictionary{{"s", "\xff"}}}},
                                      JsonWriter::Style::Compact);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("'k:s'"), std::string::npos) << bad.error().message;
}

}  // namespace
