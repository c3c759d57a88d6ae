#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/NSMutableDictionary.h"
#include "Foundation/PropertyListReader.h"
#include "Foundation/PropertyListWriter.h"
#include "plist_test_support.h"
#include "test_support.h"

namespace {

using kt::test::describe;
using kt::test::nestedArraysBinary;
using kt::test::nestedArraysXml;
using kt::test::same;
using kt::test::TempDir;

PlistDictionary wrap(PlistValue v) {
  return PlistDictionary{{"v", std::move(v)}};
}

// One value as python's plistlib and we each hold it.
struct InteropCase {
  const char* name;
  PlistValue value;
  const char* python;                         // the same value as a python expression
  std::optional<PlistValue> fromOurXml{};     // what we read from our own XML, where that differs
  const char* pythonFromOurXml = nullptr;     // what python reads from our XML, where that differs
  bool binaryOnly = false;                    // plistlib cannot write it to XML
  std::optional<PlistValue> fromPythonXml{};  // what we read from python's XML, where that differs
};

PlistValue dict(std::initializer_list<PlistDictionary::value_type> entries) {
  return PlistValue(PlistDictionary(entries));
}

const std::vector<InteropCase>& interopCases() {
  static const std::vector<InteropCase> cases = {
      {"true", true, "True"},
      {"false", false, "False"},
      {"zero", 0, "0"},
      {"minus_one", -1, "-1"},
      {"int64_min", INT64_MIN, "-2**63"},
      {"int64_max", INT64_MAX, "2**63 - 1"},
      {"int64_max_plus_one", PlistInteger::fromUnsigned(std::uint64_t{1} << 63), "2**63"},
      {"uint64_max", PlistInteger::fromUnsigned(UINT64_MAX), "2**64 - 1"},
      {"integer_widths",
       PlistArray{255, 256, 65535, 65536, std::int64_t{4294967296}, -129, std::int64_t{-4294967297}},
       "[255, 256, 65535, 65536, 2**32, -129, -2**32 - 1]"},
      // -1 and 2**64 - 1 share their low 64 bits: a file that holds both keeps each sign.
      {"integers_past_63_bits_of_both_signs",
       PlistArray{-1, PlistInteger::fromUnsigned(UINT64_MAX), INT64_MIN,
                  PlistInteger::fromUnsigned(std::uint64_t{1} << 63)},
       "[-1, 2**64 - 1, -2**63, 2**63]"},
      {"real", 0.1, "0.1"},
      {"real_negative_zero", -0.0, "-0.0"},
      {"real_large", 1e300, "1e300"},
      {"real_subnormal", 5e-324, "5e-324"},
      {"real_exact_fraction", 123456789.125, "123456789.125"},
      {"real_nan", std::nan(""), "float('nan')"},
      {"real_infinity", HUGE_VAL, "float('inf')"},
      {"real_minus_infinity", -HUGE_VAL, "float('-inf')"},
      {"string_ascii", "HideStatusMenu", "'HideStatusMenu'"},
      {"string_empty", "", "''"},
      {"string_outside_bmp", "\xF0\x9F\x98\x80 caf\xC3\xA9 \xE4\xB8\xAD", "'\\U0001F600 caf\\u00e9 \\u4e2d'"},
      {"string_markup", "a & b < c > d ]]> \"q\" 'a'", "'a & b < c > d ]]> \"q\" \\'a\\''"},
      // plistlib writes carriage returns as they are, and XML reads them as line feeds.
      {"string_whitespace", "\ttab\nline\r\ncrlf\rcr ", "'\\ttab\\nline\\r\\ncrlf\\rcr '", std::nullopt,
       nullptr, false, "\ttab\nline\ncrlf\ncr "},
      {"data", PlistData{[] {
         std::vector<std::uint8_t> all(256);
         for (int i = 0; i < 256; ++i) {
           all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
         }
         return all;
       }()},
       "bytes(range(256))"},
      {"data_empty", PlistData{}, "b''"},
      {"date", PlistDate{611411445}, "datetime.datetime(2020, 5, 17, 12, 30, 45)"},
      // XML carries whole seconds only.
      {"date_before_2001", PlistDate{-1}, "datetime.datetime(2000, 12, 31, 23, 59, 59)"},
      {"date_1970", PlistDate{-978307200}, "datetime.datetime(1970, 1, 1)"},
      {"date_year_1", PlistDate{-63113904000}, "datetime.datetime(1, 1, 1)"},
      {"date_year_9999", PlistDate{252423993599}, "datetime.datetime(9999, 12, 31, 23, 59, 59)"},
      // Past 2038 and past what 32-bit seconds since 2001 can hold.
      {"date_2100", PlistDate{3124137600}, "datetime.datetime(2100, 1, 1)"},
      // Dates within and past what 32-bit seconds hold, side by side.
      {"dates_within_and_past_32_bits", PlistArray{PlistDate{611411445}, PlistDate{3124137600}},
       "[datetime.datetime(2020, 5, 17, 12, 30, 45), datetime.datetime(2100, 1, 1)]"},
      {"uid", PlistUid{5}, "plistlib.UID(5)", std::nullopt, "{'CF$UID': 5}", true},
      {"uid_32_bits", PlistUid{UINT32_MAX}, "plistlib.UID(2**32 - 1)", std::nullopt, "{'CF$UID': 2**32 - 1}",
       true},
      {"array_empty", PlistArray{}, "[]"},
      {"dictionary_empty", PlistDictionary{}, "{}"},
      {"nested",
       dict({{"a", PlistArray{1, dict({{"b", PlistArray{PlistArray{}, PlistDictionary{}}}})}},
             {"c", dict({{"d", dict({{"e", "f"}})}})}}),
       "{'a': [1, {'b': [[], {}]}], 'c': {'d': {'e': 'f'}}}"},
      // plistlib writes equal strings once: here one object is both a key and a value.
      {"key_shared_with_value", dict({{"a", "a"}, {"\xC3\xA9", "\xC3\xA9"}}),
       "{'a': 'a', '\\u00e9': '\\u00e9'}"},
      // plistlib writes a container it meets twice once, and refers to it twice.
      {"shared_container", dict({{"x", PlistArray{1, 2}}, {"y", PlistArray{1, 2}}}),
       "(lambda l: {'x': l, 'y': l})([1, 2])"},
  };
  return cases;
}

enum class Format { Xml, Binary };

struct InteropParam {
  const InteropCase* c;
  Format format;
};

std::vector<InteropParam> interopParams(bool withBinary) {
  std::vector<InteropParam> params;
  for (const auto& c : interopCases()) {
    if (!c.binaryOnly) {
      params.push_back({&c, Format::Xml});
    }
    if (withBinary) {
      params.push_back({&c, Format::Binary});
    }
  }
  return params;
}

std::string paramName(const testing::TestParamInfo<InteropParam>& info) {
  return std::string(info.param.c->name) + (info.param.format == Format::Xml ? "_xml" : "_binary");
}

constexpr const char* kPythonPrelude = R"(
import datetime, math, plistlib, struct, sys

def same(a, b):
    if type(a) != type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or struct.pack('>d', a) == struct.pack('>d', b)
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(map(same, a, b))
    return a == b
)";

class PythonWritesWeRead : public testing::TestWithParam<InteropParam> {};

// Files the platform's other programs write (plistlib stands in for them) read back whole.
TEST_P(PythonWritesWeRead, ValueComesBackEqual) {
  const InteropCase& c = *GetParam().c;
  bool binary = GetParam().format == Format::Binary;
  TempDir dir;
  std::string path = dir / "in.plist";
  std::string script = std::string(kPythonPrelude) + "value = " + c.python +
                       "\nwith open(sys.argv[1], 'wb') as f:\n"
                       "    plistlib.dump({'v': value}, f, fmt=plistlib.FMT_" +
                       (binary ? "BINARY" : "XML") + ")\n";
  auto py = kt::test::runPython(script, {path});
  ASSERT_EQ(py.exitCode, 0) << py.err;

  auto read = PropertyListReader::readDictionaryFile(path);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->dictionary.size(), 1u);
  const PlistValue& expected = (!binary && c.fromPythonXml) ? *c.fromPythonXml : c.value;
  EXPECT_TRUE(same(read->dictionary.at("v"), expected)) << "read:\n"
                                                        << describe(read->dictionary.at("v")) << "expected:\n"
                                                        << describe(expected);
}

INSTANTIATE_TEST_SUITE_P(Values, PythonWritesWeRead, testing::ValuesIn(interopParams(true)), paramName);

class WeWritePythonReads : public testing::TestWithParam<InteropParam> {};

// What we write, other programs read back as the value we meant.
TEST_P(WeWritePythonReads, ValueComesBackEqual) {
  const InteropCase& c = *GetParam().c;
  TempDir dir;
  std::string path = dir / "out.plist";
  auto xml = PropertyListWriter::toXml(PlistValue(wrap(c.value)));
  ASSERT_TRUE(xml) << xml.error().message;
  kt::test::writeFile(path, *xml);
  std::string script = std::string(kPythonPrelude) + "with open(sys.argv[1], 'rb') as f:\n" +
                       "    root = plistlib.load(f)\n" +
                       "expected = " + (c.pythonFromOurXml ? c.pythonFromOurXml : c.python) +
                       "\nprint('ok' if same(root['v'], expected) else 'python read %r' % (root['v'],))\n";
  auto py = kt::test::runPython(script, {path});
  ASSERT_EQ(py.exitCode, 0) << py.err << "\n" << *xml;
  EXPECT_EQ(py.out, "ok\n") << *xml;
}

INSTANTIATE_TEST_SUITE_P(Values, WeWritePythonReads, testing::ValuesIn(interopParams(false)),
                         [](const auto& info) { return std::string(info.param.c->name); });

class OurOwnRoundTrip : public testing::TestWithParam<InteropParam> {};

// Writing and reading again keeps every value, UIDs included; only a date's fraction goes.
TEST_P(OurOwnRoundTrip, ValueComesBackEqual) {
  const InteropCase& c = *GetParam().c;
  auto xml = PropertyListWriter::toXml(PlistValue(wrap(c.value)));
  ASSERT_TRUE(xml) << xml.error().message;
  auto read = PropertyListReader::parseDictionary(*xml);
  ASSERT_TRUE(read) << read.error().message << "\n" << *xml;
  const PlistValue& expected = c.fromOurXml ? *c.fromOurXml : c.value;
  EXPECT_TRUE(same(read->at("v"), expected)) << *xml;
}

INSTANTIATE_TEST_SUITE_P(Values, OurOwnRoundTrip, testing::ValuesIn(interopParams(false)),
                         [](const auto& info) { return std::string(info.param.c->name); });

TEST(PropertyListReader, ReportsTheIdentityOfTheFileItRead) {
  TempDir dir;
  std::string path = dir / "p.plist";
  kt::test::writeFile(path, *PropertyListWriter::toXml(PlistValue(wrap(true))));
  auto read = PropertyListReader::readDictionaryFile(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->file.identity(), kt::test::identityOf(path));
  EXPECT_EQ(read->dictionary, wrap(true));
}

// The platform's way of writing a UID in XML reads back as a UID; anything else shaped like it
// stays a dictionary.
TEST(PropertyListReader, ReadsCfUidDictionaryAsUid) {
  struct Case {
    const char* xml;
    PlistValue expected;
  };
  const Case cases[] = {
      {"<dict><key>CF$UID</key><integer>7</integer></dict>", PlistUid{7}},
      {"<dict><key>CF$UID</key><integer>18446744073709551615</integer></dict>", PlistUid{UINT64_MAX}},
      {"<dict><key>CF$UID</key><integer>-1</integer></dict>", dict({{"CF$UID", -1}})},
      {"<dict><key>CF$UID</key><string>7</string></dict>", dict({{"CF$UID", "7"}})},
      {"<dict><key>CF$UID</key><integer>7</integer><key>x</key><true/></dict>",
       dict({{"CF$UID", 7}, {"x", true}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    std::string file = std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>v</key>") +
                       c.xml + "</dict></plist>";
    auto read = PropertyListReader::parseDictionary(file);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->at("v"), c.expected);
  }
}

// <integer> text reads as plistlib reads it (decimal, leading zeros too, or 0x hexadecimal);
// what another reader could take for another number (out of range, trailing junk, a fraction, a
// character reference) is refused, the rest comes back exact.
TEST(PropertyListReader, ReadsXmlIntegersAsWrittenOrNotAtAll) {
  struct Case {
    const char* text;
    std::optional<PlistInteger> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {" \n\t12 \n", 12},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", PlistInteger::fromUnsigned(std::uint64_t{1} << 63)},
      {"+18446744073709551615", PlistInteger::fromUnsigned(UINT64_MAX)},
      {"0x1F", 31},
      {"0XfF", 255},
      {"0xFFFFFFFFFFFFFFFF", PlistInteger::fromUnsigned(UINT64_MAX)},
      {"-0x8000000000000000", INT64_MIN},
      // Leading zeros are decimal, as plistlib has them.
      {"010", 10},
      {"-010", -10},
      {"08", 8},
      {"0123", 123},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"1 2", std::nullopt},
      {"12abc", std::nullopt},
      {"1.5", std::nullopt},
      {"+-1", std::nullopt},
      {"&#49;", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"-0x8000000000000001", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("<integer>") + c.text + "</integer>");
    std::string file =
        std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>v</key><integer>") + c.text +
        "</integer></dict></plist>";
    auto read = PropertyListReader::parseDictionary(file);
    ASSERT_EQ(read.has_value(), c.expected.has_value())
        << (read ? describe(read->at("v")) : read.error().message);
    if (c.expected) {
      EXPECT_EQ(read->at("v"), PlistValue(*c.expected));
    }
  }
}

// libplist reads <real> text with atof; what it would read as another number is refused.
TEST(PropertyListReader, ReadsXmlRealsAsWrittenOrNotAtAll) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"2.5", 2.5},
      {" -0.0 ", -0.0},
      {"+1.5", 1.5},
      {"1e+300", 1e300},
      {"1E5", 1e5},
      {".5", 0.5},
      {"1e400", HUGE_VAL},
      {"nan", std::nan("")},
      {"+infinity", HUGE_VAL},
      {"-infinity", -HUGE_VAL},
      {"-inf", -HUGE_VAL},
      {"1,5", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"1.5x", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1 5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("<real>") + c.text + "</real>");
    std::string file = std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>v</key><real>") +
                       c.text + "</real></dict></plist>";
    auto read = PropertyListReader::parseDictionary(file);
    ASSERT_EQ(read.has_value(), c.expected.has_value())
        << (read ? describe(read->at("v")) : read.error().message);
    if (c.expected) {
      EXPECT_TRUE(same(read->at("v"), *c.expected)) << describe(read->at("v"));
    }
  }
}

// A process may run under a locale with a decimal comma (Qt applications take theirs from the
// environment); reals still read and write with a point.
TEST(PropertyListReader, RealsIgnoreTheProcessLocale) {
  TempDir locales;
  auto built =
      kt::test::runProcess({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", locales / "de_DE.UTF-8"}, {},
                           {}, kt::test::hangGuard(std::chrono::seconds(60)));
  if (built.exitCode != 0) {
    GTEST_SKIP() << "cannot build a de_DE locale here: " << built.err;
  }
  kt::test::runInChild([&] {
    ::setenv("LOCPATH", locales.path().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    auto xml = PropertyListWriter::toXml(PlistValue(wrap(2.5)));
    ASSERT_TRUE(xml);
    EXPECT_NE(xml->find("<real>2.5</real>"), std::string::npos) << *xml;
    auto read = PropertyListReader::parseDictionary(*xml);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->at("v"), PlistValue(2.5));
    std::setlocale(LC_ALL, "C");
  });
}

TEST(PropertyListReader, AcceptsNestingUpToTheLimitAndNoFurther) {
  using PropertyListReader::kMaxNesting;
  for (auto format : {Format::Xml, Format::Binary}) {
    SCOPED_TRACE(format == Format::Xml ? "xml" : "binary");
    auto bytes = [&](int depth) {
      return format == Format::Xml ? nestedArraysXml(depth) : nestedArraysBinary(depth);
    };
    auto atLimit = PropertyListReader::parseDictionary(bytes(kMaxNesting));
    ASSERT_TRUE(atLimit) << atLimit.error().message;
    EXPECT_FALSE(PropertyListReader::parseDictionary(bytes(kMaxNesting + 1)));
  }
}

// One byte past the size cap is refused; at the cap the file is read.
TEST(PropertyListReader, SizeCapIsExact) {
  std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/>";
  std::string tail = "</plist>";
  std::string bytes =
      head + std::string(PropertyListReader::kMaxFileSize - head.size() - tail.size(), ' ') + tail;
  ASSERT_EQ(bytes.size(), PropertyListReader::kMaxFileSize);
  auto atCap = PropertyListReader::parseDictionary(bytes);
  EXPECT_TRUE(atCap) << atCap.error().message;
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(head.size()), ' ');
  EXPECT_FALSE(PropertyListReader::parseDictionary(bytes));
}

// ---- Awkward values: each read as it is; its save written as XML carries it, or refused -----

using kt::test::AwkwardFile;

class AwkwardValues : public testing::TestWithParam<AwkwardFile> {};

TEST_P(AwkwardValues, AreReadAndSavedAsXmlCarriesThemOrTheSaveIsRefused) {
  const AwkwardFile& c = GetParam();
  TempDir dir;
  const std::string path = dir / "in.plist";
  ASSERT_NO_FATAL_FAILURE(kt::test::makeFileWithPython(c.python, path));

  auto read = PropertyListReader::readDictionaryFile(path);
  if (!c.kept) {
    ASSERT_FALSE(read) << "read as:\n" << describe(PlistValue(read->dictionary));
    EXPECT_EQ(read.error().code, 0);
    EXPECT_NE(read.error().message.find(c.refusedBecause), std::string::npos) << read.error().message;
    return;
  }
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(same(PlistValue(read->dictionary), PlistValue(*c.kept)))
      << describe(PlistValue(read->dictionary));

  const std::string saved = dir / "saved.plist";
  const NSMutableDictionary dictionary(read->dictionary);
  const bool written = dictionary.writeToFile(saved, true);
  if (!c.pythonReadsSaved) {
    EXPECT_FALSE(written);
    EXPECT_FALSE(std::filesystem::exists(saved));
    auto xml = PropertyListWriter::toXml(read->dictionary);
    ASSERT_FALSE(xml);
    EXPECT_EQ(xml.error().code, EILSEQ);
    EXPECT_NE(xml.error().message.find(c.refusedBecause), std::string::npos) << xml.error().message;
    return;
  }
  ASSERT_TRUE(written);
  EXPECT_TRUE(same(PlistValue(dictionary.contents()), PlistValue(*c.kept))) << "the save changed the tree";
  auto python =
      kt::test::runPython(std::string(kPythonPrelude) + "with open(sys.argv[1], 'rb') as f:\n" +
                              "    root = plistlib.load(f)\n" + "expected = " + c.pythonReadsSaved +
                              "\nprint('ok' if same(root, expected) else 'python read %r' % (root,))\n",
                          {saved});
  ASSERT_EQ(python.exitCode, 0) << python.err;
  EXPECT_EQ(python.out, "ok\n");
  auto again = PropertyListReader::readDictionaryFile(saved);
  ASSERT_TRUE(again) << again.error().message;
  const PlistDictionary& expected = c.savedAs ? *c.savedAs : *c.kept;
  EXPECT_TRUE(same(PlistValue(again->dictionary), PlistValue(expected)))
      << describe(PlistValue(again->dictionary));
}

INSTANTIATE_TEST_SUITE_P(Files, AwkwardValues, testing::ValuesIn(kt::test::awkwardFiles()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Files that do not read as a dictionary -------------------------------------------------

struct BadFile {
  const char* name;
  // Makes the file in `dir` and gives its path.
  std::function<std::string(const TempDir& dir)> make;
};

std::string fixture(const char* name) {
  return std::string(KT_TEST_SOURCE_DIR) + "/data/" + name;
}

BadFile fromFixture(const char* name) {
  return {name, [name](const TempDir&) { return fixture(name); }};
}

BadFile generated(const char* name, std::string (*contents)()) {
  return {name, [name, contents](const TempDir& dir) {
            std::string path = dir / name;
            kt::test::writeFile(path, contents());
            return path;
          }};
}

const std::vector<BadFile>& badFiles() {
  static const std::vector<BadFile> files = {
      fromFixture("empty.plist"),
      fromFixture("text.plist"),
      fromFixture("not-a-plist.xml"),
      fromFixture("broken.xml"),
      fromFixture("array-root.plist"),
      fromFixture("array-root.bplist"),
      fromFixture("truncated.bplist"),
      fromFixture("bad-trailer.bplist"),
      // A reader that follows references without noticing a cycle runs for ever.
      fromFixture("self-reference.bplist"),
      fromFixture("indirect-cycle.bplist"),
      // Every shared reference unfolded into a copy: 2^60 nodes.
      fromFixture("exponential.bplist"),
      // Values without a kind of their own, and keys that cannot be kept, would be dropped.
      fromFixture("null-value.bplist"),
      fromFixture("integer-key.bplist"),
      fromFixture("duplicate-key.plist"),
      fromFixture("duplicate-key.bplist"),
      fromFixture("integer-128-bits.bplist"),
      // A reader that recurses once per level runs out of stack.
      generated("deep.plist", [] { return nestedArraysXml(100000); }),
      generated("deep.bplist", [] { return nestedArraysBinary(100000); }),
      {"over-size-cap.plist",
       [](const TempDir& dir) {
         std::string path = dir / "big.plist";
         kt::test::writeFile(path, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/>");
         // Sparse: the rest reads as zeros without taking any disk.
         EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(PropertyListReader::kMaxFileSize) + 1), 0);
         return path;
       }},
      {"folder",
       [](const TempDir& dir) {
         std::string path = dir / "folder.plist";
         EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
         return path;
       }},
      // Opening a FIFO for reading blocks until a writer comes, and none will.
      {"fifo",
       [](const TempDir& dir) {
         std::string path = dir / "fifo.plist";
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return path;
       }},
      {"missing", [](const TempDir& dir) { return dir / "missing.plist"; }},
  };
  return files;
}

// NUL and unpaired surrogates, which XML cannot carry, are kept as the file has them: a reader
// that cut "a\0b" at the NUL or dropped the surrogate would change the key or value. Their save
// is refused, naming them.
TEST(PropertyListReader, KeepsKeysAndValuesXmlCannotCarryForTheSaveToRefuse) {
  struct Case {
    const char* fixture;
    PlistDictionary kept;
    const char* saveSays;
  };
  const Case cases[] = {
      {"nul-in-key.bplist", {{std::string("a\0b", 3), true}}, "the key \"a\\x00b\""},
      {"nul-in-utf16-key.bplist", {{std::string("\xC3\xA9\0", 3), true}}, "the key \"\\xc3\\xa9\\x00\""},
      {"lone-surrogate-key.bplist", {{"a\xED\xA0\x80", true}}, "the key \"a\\xed\\xa0\\x80\""},
      {"lone-surrogate-value.bplist",
       {{"a",
         "\xED\xB0\x80"
         "a"}},
       "the value at \"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto read = PropertyListReader::readDictionaryFile(fixture(c.fixture));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->dictionary, c.kept);
    auto xml = PropertyListWriter::toXml(read->dictionary);
    ASSERT_FALSE(xml);
    EXPECT_EQ(xml.error().code, EILSEQ);
    EXPECT_NE(xml.error().message.find(c.saveSays), std::string::npos) << xml.error().message;
  }
}

class BadFileReads : public testing::TestWithParam<BadFile> {};

// Each reads as no dictionary, in a reader process that neither hangs, crashes nor swells.
TEST_P(BadFileReads, AsNoDictionary) {
  TempDir dir;
  std::string path = GetParam().make(dir);
  auto result = kt::test::runProcess({KT_PLIST_READ_PROBE, path});
  EXPECT_FALSE(result.timedOut) << "the reader hung";
  EXPECT_EQ(result.termSignal, 0) << "the reader died: " << result.err;
  EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
  // Generous beside what the reader needs (a few MiB beyond the runtime's own) and far below what
  // an unfolded file takes before it fails.
  auto peak = result.out.rfind("peak-kib ");
  ASSERT_NE(peak, std::string::npos) << result.out;
  EXPECT_LT(std::stol(result.out.substr(peak + 9)), 128 * 1024) << "the reader's peak resident size in KiB";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BadFileReads, testing::ValuesIn(badFiles()), [](const auto& info) {
  std::string name = info.param.name;
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
});

}  // namespace
