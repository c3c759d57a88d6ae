/*
 * Parses XML property lists with XmlPlistReader and measures each result twice: against a value
 * written in a table or a recorded verdict, and against libplist's reading of the same bytes.
 * libplist's tree is first converted to a PlistValue, so that `same` can compare like with like.
 * Where libplist is known to read a document otherwise, the tests require the two to differ, so a
 * change in libplist shows up as a failure. One parameterized suite runs over the table, another
 * over files found on disk, and a separate test covers the nesting limit.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <plist/plist.h>

#include "Foundation/PropertyListBounds.h"
#include "Foundation/PropertyListWriter.h"
#include "Foundation/XmlPlistReader.h"
#include "plist_test_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kt::test::describe;
using kt::test::same;

// Lets a failure message print either outcome; the inner call picks the overload for a plain
// value.
std::string describe(const kt::Result<PlistValue>& read) {
  return read ? describe(*read) : "refused: " + read.error().message;
}

// ---- libplist's reading, for the cross-check ------------------------------------------------

// The payload of a lone scalar in libplist's binary encoding: its marker byte first.
std::string binaryOfScalar(plist_t node) {
  // A binary property list opens with the 8 bytes "bplist00", and a lone scalar is the first
  // object after them. The string returned runs on through the offset table and trailer, so
  // callers may use only the bytes at its front. If libplist wrote nothing it is empty, and the
  // callers' at() throws instead of reading out of range.
  char* buffer = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node, &buffer, &length);
  std::string binary = buffer && length > 8 ? std::string(buffer + 8, length - 8) : std::string();
  plist_to_bin_free(buffer);
  return binary;
}

// libplist's tree as a PlistValue, the way the reader converted it before it read XML itself:
// an integer's sign and a date's seconds from libplist's binary encoding of the node (its getters
// lose both), and a {CF$UID: n} dictionary as a UID.
std::optional<PlistValue> fromLibplist(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return PlistValue(value != 0);
    }
    case PLIST_UINT: {
      std::uint64_t bits = 0;
      plist_get_uint_val(node, &bits);
      // libplist hands over 64 bits without their sign, so anything above INT64_MAX is either
      // negative or a large unsigned number. -1 and UINT64_MAX both arrive as sixty-four one bits;
      // in binary the large one takes a 16-byte integer, marker 0x14, and the negative one takes 8
      // bytes. Smaller values need no encoding, and the && skips it for them.
      bool big = bits > static_cast<std::uint64_t>(INT64_MAX) &&
                 static_cast<unsigned char>(binaryOfScalar(node).at(0)) == 0x14;
      return PlistValue(big ? PlistInteger::fromUnsigned(bits)
                            : PlistInteger(static_cast<std::int64_t>(bits)));
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return PlistValue(value);
    }
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      // The length is passed along so that the copy does not depend on a terminating NUL.
      return PlistValue(std::string(text, length));
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &length));
      return PlistValue(PlistData{std::vector<std::uint8_t>(bytes, bytes + length)});
    }
    case PLIST_DATE: {
      std::string object = binaryOfScalar(node);
      std::uint64_t bits = 0;
      // After the marker byte come the eight bytes of a double, highest first: seconds since
      // 2001-01-01 UTC. The bytes 3F F0 and six zeros, for instance, gather into the bits of 1.0,
      // one second past that moment.
      for (std::size_t i = 1; i <= 8; ++i) {
        bits = (bits << 8) | static_cast<unsigned char>(object.at(i));
      }
      return PlistValue(PlistDate{std::bit_cast<double>(bits)});
    }
    case PLIST_UID: {
      std::uint64_t value = 0;
      plist_get_uid_val(node, &value);
      return PlistValue(PlistUid{value});
    }
    case PLIST_ARRAY: {
      PlistArray items;
      for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        auto item = fromLibplist(plist_array_get_item(node, i));
        // One item that can't be converted gives up the whole tree; a partial value would look
        // like a real reading.
        if (!item) {
          return std::nullopt;
        }
        items.push_back(std::move(*item));
      }
      return PlistValue(std::move(items));
    }
    case PLIST_DICT: {
      PlistDictionary entries;
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      // libplist marks the end by leaving `item` null. The key is a fresh allocation on each step
      // and the iterator another, and both are the caller's to free on every way out.
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iter, &key, &item);
        if (!item) {
          break;
        }
        auto value = fromLibplist(item);
        // emplace copies the key into the map, so it can be freed right after. An item that failed
        // to convert gets an empty placeholder, which is never seen because the function returns
        // below, once the key and iterator are freed.
        entries.emplace(key, value ? std::move(*value) : PlistValue());
        std::free(key);
        if (!value) {
          std::free(iter);
          return std::nullopt;
        }
      }
      std::free(iter);
      // Only a dictionary with this single key and an integer that is not negative becomes a UID:
      // {CF$UID: 7} does, while {CF$UID: -1} or one with a second key stays a dictionary. Large
      // unsigned values pass on the first test, before the signed one is looked at.
      if (entries.size() == 1 && entries.begin()->first == "CF$UID") {
        if (auto* n = entries.begin()->second.get<PlistInteger>();
            n && (n->isBigUnsigned() || n->asSigned() >= 0)) {
          return PlistValue(PlistUid{n->asUnsigned()});
        }
      }
      return PlistValue(std::move(entries));
    }
    // Node types with no PlistValue counterpart here count as no reading at all.
    default:
      return std::nullopt;
  }
}

std::optional<PlistValue> libplistReading(const std::string& bytes) {
  plist_t root = nullptr;
  // A root left null is what marks a refusal; the call's own return value is not looked at.
  plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (!root) {
    return std::nullopt;
  }
  // The conversion copies strings and data out of the tree, so nothing in `value` points into it
  // when plist_free runs.
  auto value = fromLibplist(root);
  plist_free(root);
  return value;
}

// Wraps a fragment in a declaration and a <plist> root, so a case shows only the part it is about.
std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

// The document in UTF-16, little-endian with its byte-order mark; ASCII only.
std::string utf16(const std::string& ascii) {
  // An ASCII character becomes its own byte followed by a zero byte, so "A" is written as 41 00.
  // Anything outside ASCII would come out wrong.
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

PlistValue dict(std::initializer_list<PlistDictionary::value_type> entries) {
  return PlistValue(PlistDictionary(entries));
}

PlistValue bytes(std::initializer_list<std::uint8_t> b) {
  return PlistValue(PlistData{std::vector<std::uint8_t>(b)});
}

// A document, what we read from it (nothing: refused), and where libplist reads it otherwise, how
// it goes wrong. Every other case is one libplist reads the same, which the test checks too.
struct Case {
  const char* name;
  std::string document;
  std::optional<PlistValue> expected;
  // Printed after "libplist no longer", so it is worded to follow that. Null means that libplist
  // must agree with our reading, refusals included.
  const char* libplistWrong = nullptr;
};

// The table is a local static, built on the first call, so it is ready whenever the suite's
// instantiation asks for it. Dates are seconds since 2001-01-01 UTC: 2024-02-29T23:59:58Z is 8459
// whole days, 730857600 seconds, plus 86398, which makes 730943998. Dates before 2001 are
// negative.
const std::vector<Case>& cases() {
  // Two base64 cases turn on counting bits, 6 to a character. "AAE" has 18, enough for the bytes 0
  // and 1 with 2 bits over, and is read; the fifth character of "AAAAA" leaves 6 bits, too few for
  // a byte, and is refused. The NUL case appends its '\0' to a std::string, because a plain
  // literal converted to a string would end there.
  static const std::vector<Case> all = {
      // <key> and <string>: verbatim, with the predefined entities, character references, CDATA.
      {"string_whitespace_verbatim", plist("<string>  two\tspaces \n</string>"), "  two\tspaces \n"},
      {"string_only_blanks", plist("<string>   </string>"), "   "},
      {"string_blanks_beside_a_comment", plist("<string> <!-- c --> </string>"), "  "},
      // Blank runs split by other markup are the value's too, as are those in a file the reader
      // does not look through for such markup (UTF-16); libplist reads UTF-16 as bytes.
      {"string_blanks_beside_cdata", plist("<string> <![CDATA[x]]> </string>"), " x "},
      {"string_blanks_beside_a_processing_instruction", plist("<string> <?pi x?> </string>"), "  ",
       "refuses a processing instruction in a string"},
      {"string_blanks_beside_a_comment_in_utf16",
       utf16("<plist version=\"1.0\">\n<string> <!-- c --> </string>\n</plist>\n"), "  ", "reads UTF-16"},
      {"string_predefined_entities", plist("<string>&amp;&lt;&gt;&quot;&apos;</string>"), "&<>\"'"},
      {"string_character_references", plist("<string>&#65;&#x42;&#xe9;&#x1F600;</string>"),
       "AB\xC3\xA9\xF0\x9F\x98\x80"},
      {"string_cdata", plist("<string>a<![CDATA[<b> &amp; ]]>c</string>"), "a<b> &amp; c"},
      {"string_comment_inside", plist("<string>a <!-- note --> b</string>"), "a  b"},
      {"string_carriage_return_reference", plist("<string>a&#13;b</string>"), "a\rb"},
      {"string_empty_element", plist("<string/>"), ""},
      {"key_verbatim", plist("<dict><key> a&amp;b </key><true/><key></key><false/></dict>"),
       dict({{" a&b ", true}, {"", false}})},
      {"key_empty_element", plist("<dict><key/><false/></dict>"), dict({{"", false}}),
       "refuses an empty key written <key/>"},
      {"string_unknown_entity", plist("<string>&e;</string>"), std::nullopt},
      {"string_bare_ampersand", plist("<string>a & b</string>"), std::nullopt},
      {"string_nul_reference", plist("<string>&#0;</string>"), std::nullopt},
      {"string_reference_past_unicode", plist("<string>&#x110000;</string>"), std::nullopt},
      {"string_markup_inside", plist("<string>a<b/>c</string>"), std::nullopt},
      {"string_entity_name_prefix", plist("<string>&ampx;</string>"), std::nullopt,
       "compares entity names by prefix: &ampx; reads as &"},
      {"string_surrogate_reference", plist("<string>&#xD800;</string>"), std::nullopt,
       "writes a lone surrogate as three bytes of invalid UTF-8"},

      // Numbers (the reader's tests hold the full tables).
      {"integer_cdata", plist("<integer><![CDATA[42]]></integer>"), 42},
      {"integer_entity", plist("<integer>&#49;</integer>"), std::nullopt, "reads entities in numbers as 0"},
      {"integer_empty_element", plist("<integer/>"), std::nullopt, "reads an empty integer as 0"},
      {"real_hexadecimal", plist("<real>0x1p3</real>"), std::nullopt,
       "reads reals with atof, which takes hex: 8"},
      {"real_plus_minus", plist("<real>+-1</real>"), std::nullopt, "atof reads +-1 as 0"},
      {"real_empty_element", plist("<real/>"), std::nullopt, "reads an empty real as 0"},

      {"true_empty", plist("<true></true>"), true},
      {"false_blank", plist("<false> </false>"), false},
      {"true_with_text", plist("<true>no</true>"), std::nullopt, "ignores text inside <true>"},

      // Dates: YYYY-MM-DDTHH:MM:SSZ, UTC.
      {"date", plist("<date>2024-02-29T23:59:58Z</date>"), PlistDate{730943998}},
      {"date_padded", plist("<date>\n\t2020-05-17T12:30:45Z\n</date>"), PlistDate{611411445}},
      {"date_first_and_last",
       plist("<array><date>0001-01-01T00:00:00Z</date><date>9999-12-31T23:59:59Z</date></array>"),
       PlistArray{PlistDate{-63113904000}, PlistDate{252423993599}}},
      {"date_fraction", plist("<date>2001-01-01T00:00:00.5Z</date>"), std::nullopt,
       "stops at the fraction and reads 2001-01-01T00:00:00Z"},
      {"date_no_such_day", plist("<date>2023-02-29T00:00:00Z</date>"), std::nullopt, "reads it as March 1st"},
      {"date_hour_24", plist("<date>2023-01-01T24:00:00Z</date>"), std::nullopt, "reads it as the next day"},
      {"date_text", plist("<date>soon</date>"), std::nullopt, "reads any unparsable date as 1970-01-01"},
      {"date_empty_element", plist("<date/>"), std::nullopt, "reads an empty date as 2001-01-01"},

      // Data: base64, whitespace ignored wherever it falls.
      {"data_with_whitespace", plist("<data>\n\tAAEC\n\tAwQF Bg==\n</data>"), bytes({0, 1, 2, 3, 4, 5, 6})},
      {"data_empty", plist("<data></data>"), bytes({})},
      {"data_unpadded", plist("<data>AAE</data>"), bytes({0, 1}),
       "drops a quantum of fewer than 4 characters"},
      {"data_line_break_inside_a_quantum", plist("<data>AA\nEC</data>"), bytes({0, 1, 2})},
      {"data_bad_character", plist("<data>AA*C</data>"), std::nullopt,
       "decodes the bad character as a bit pattern"},
      {"data_after_padding", plist("<data>AA==AAAA</data>"), std::nullopt, "reads on past the padding"},
      {"data_single_character_left", plist("<data>AAAAA</data>"), std::nullopt,
       "drops a last character that makes no byte"},

      // Containers.
      {"dict_unsorted", plist("<dict><key>b</key><true/><key>a</key><false/></dict>"),
       dict({{"a", false}, {"b", true}})},
      {"dict_descending", plist("<dict><key>c</key><true/><key>b</key><false/><key>a</key><true/></dict>"),
       dict({{"a", true}, {"b", false}, {"c", true}})},
      {"dict_repeated_key_descending",
       plist("<dict><key>c</key><true/><key>b</key><true/><key>a</key><true/><key>b</key><false/></dict>"),
       std::nullopt, "keeps the last of a repeated key"},
      {"uid", plist("<dict><key>CF$UID</key><integer>7</integer></dict>"), PlistUid{7}},
      {"dict_value_without_key", plist("<dict><true/></dict>"), std::nullopt},
      {"dict_text_between", plist("<dict>x<key>a</key><true/></dict>"), std::nullopt},
      {"array_cdata_between", plist("<array><![CDATA[x]]></array>"), std::nullopt},
      {"unknown_element", plist("<set/>"), std::nullopt},
      {"plist_inside_a_value", plist("<array><plist/></array>"), std::nullopt},
      {"empty_plist", plist(""), std::nullopt},
      {"dict_repeated_key_apart",
       plist("<dict><key>b</key><true/><key>a</key><true/><key>b</key><false/></dict>"), std::nullopt,
       "keeps the last of a repeated key"},
      {"dict_two_keys_in_a_row", plist("<dict><key>a</key><key>b</key></dict>"), std::nullopt,
       "takes the second key for a string value"},
      {"array_with_key", plist("<array><key>a</key></array>"), std::nullopt,
       "takes a key in an array for a string"},
      {"two_values", plist("<true/><false/>"), std::nullopt, "reads the first value and drops the rest"},

      // The document around the value.
      {"declaration_doctype_comments_instructions",
       "<?xml version=\"1.0\"?>\n<!-- a -->\n<!DOCTYPE plist [ <!ENTITY e \"x\"> ]>\n<?pi x?>\n"
       "<plist version=\"1.0\"><!-- b --><true/><?pi y?></plist>\n<!-- c -->\n",
       true},
      {"text_before_the_root", "junk<plist><true/></plist>", std::nullopt},
      {"text_after_the_root", "<plist><true/></plist>junk", std::nullopt,
       "stops reading after the first value"},
      {"two_root_elements", "<plist><true/></plist><plist><false/></plist>", std::nullopt,
       "stops reading after the first value"},
      {"root_not_plist", "<dict><key>a</key><true/></dict>", std::nullopt, "takes any element for the root"},
      {"utf8_byte_order_mark", "\xEF\xBB\xBF" + plist("<string>caf\xC3\xA9</string>"), "caf\xC3\xA9",
       "takes the byte-order mark for text and refuses the file"},
      {"latin1_declared",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><string>caf\xE9</string></plist>",
       "caf\xC3\xA9", "ignores the declared encoding and keeps the byte, invalid UTF-8"},
      {"crlf_line_ends", plist("<string>a\r\nb\rc</string>"), "a\nb\nc",
       "keeps carriage returns, which XML reads as line feeds"},
      {"nul_byte", plist(std::string("<string>a") + '\0' + "b</string>"), std::nullopt,
       "reads the NUL, which XML does not allow, into the string"},
      {"not_xml", "HideStatusMenu = YES;\n", std::nullopt},
      {"unclosed", plist("<dict><key>a</key><true/>"), std::nullopt},
  };
  return all;
}

// GoogleTest finds this by its name and parameter type and shows the case's name in place of the
// raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class Reads : public testing::TestWithParam<Case> {};

// Each document reads as the value in the table or not at all; libplist, called directly, reads
// it the same unless the table says how it goes wrong.
TEST_P(Reads, AsTheTableSaysAndAsLibplistWhereItIsRight) {
  const Case& c = GetParam();
  auto ours = XmlPlistReader::parse(c.document);
  if (c.expected) {
    // ASSERT, because the comparison after it dereferences `ours`. The streamed error() is
    // evaluated only when the check fails, which is when an error exists.
    ASSERT_TRUE(ours) << ours.error().message;
    EXPECT_TRUE(same(*ours, *c.expected)) << "read:\n"
                                          << describe(*ours) << "expected:\n"
                                          << describe(*c.expected);
  } else {
    EXPECT_FALSE(ours) << "read:\n" << describe(ours);
  }
  auto theirs = libplistReading(c.document);
  // If libplist gives a value, we must have read one too and the two must be the same; if it gives
  // none, agreement means that we refused as well. The `ours &&` also guards the dereference.
  const bool agree = theirs ? ours && same(*ours, *theirs) : !ours;
  if (c.libplistWrong) {
    // Requiring the disagreement keeps the table's notes true: once libplist reads the document as
    // we do, this fails and names the note that no longer holds.
    EXPECT_FALSE(agree) << "libplist no longer " << c.libplistWrong;
  } else {
    EXPECT_TRUE(agree) << "libplist reads:\n" << (theirs ? describe(*theirs) : "nothing");
  }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Documents, Reads, testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Nesting is refused past the limit whichever containers make it up, without the reader
// recursing further than the limit.
TEST(XmlPlistReader, RefusesNestingPastTheLimitInAnyContainer) {
  for (const char* open : {"<array>", "<dict><key>k</key>"}) {
    SCOPED_TRACE(open);
    const std::string close = std::string(open) == "<array>" ? "</array>" : "</dict>";
    // Builds `depth` containers around one <true/>: for arrays, a depth of 2 gives
    // <array><array><true/></array></array>. The surrounding <plist> and the scalar do not count,
    // so exactly kMaxNesting containers are accepted and one more is refused.
    auto nested = [&](int depth) {
      std::string body;
      for (int i = 0; i < depth; ++i) {
        body += open;
      }
      body += "<true/>";
      for (int i = 0; i < depth; ++i) {
        body += close;
      }
      return plist(body);
    };
    auto atLimit = XmlPlistReader::parse(nested(PropertyListBounds::kMaxNesting));
    EXPECT_TRUE(atLimit) << atLimit.error().message;
    EXPECT_FALSE(XmlPlistReader::parse(nested(PropertyListBounds::kMaxNesting + 1)));
    // A reader that noticed the depth only after descending could pass the check one level past
    // the limit, but at 200000 levels its recursion would be likely to exhaust the stack.
    EXPECT_FALSE(XmlPlistReader::parse(nested(200000)));
  }
}

// A type of its own, so that the PrintTo below applies to it. A bare path is itself a range whose
// elements are paths, which does not suit a printer that walks containers.
struct CrossCheckFile {
  fs::path path;
};

void PrintTo(const CrossCheckFile& file, std::ostream* out) {
  *out << file.path.filename();
}

std::vector<CrossCheckFile> crossCheckFiles() {
  std::vector<CrossCheckFile> files;
  const fs::path source(KT_TEST_SOURCE_DIR);
  // Both folders must exist, since directory_iterator throws on a missing one. Files added to
  // either are picked up without a change here, and libplist's reading is then their expected
  // result unless kLibplistWrong names them.
  for (const fs::path& folder : {source / "data", source / ".." / ".." / "fuzz" / "corpus" / "plist_xml"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      // Binary files are libplist's to read; the fixtures' generator is no property list.
      if (entry.path().extension() == ".py" ||
          kt::test::readFile(entry.path().string()).starts_with("bplist00")) {
        continue;
      }
      files.push_back({entry.path()});
    }
  }
  // Directory iteration has no set order; sorting gives the tests the same order on every run.
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.path < b.path; });
  return files;
}

// The saved files libplist reads wrongly, and whether we read them (true) or refuse them.
const std::map<std::string, bool> kLibplistWrong = {
    // It keeps the last of a repeated key.
    {"duplicate-key.plist", false},
    // It drops a key that has no value.
    {"key-without-value.plist", false},
    // It takes any element for the root; a property list's root element is <plist>.
    {"no-plist-element.plist", false},
    // It reads <real>0x1p3</real> as 8, <integer>99999999999999999999</integer> as UINT64_MAX and
    // <date>2001-01-01T00:00:00.5Z</date> as 2001-01-01T00:00:00Z.
    {"edge-numbers.plist", false},
    // It reads <integer>010</integer> as 8 (strtoull in base 0); we read 10, as plistlib does.
    {"integer-misread.plist", true},
    // It ignores the byte-order mark and reads UTF-16 as bytes.
    {"utf16.plist", true},
};

class CrossCheck : public testing::TestWithParam<CrossCheckFile> {};

// Our reading of every XML fixture and saved fuzz input agrees with libplist's: the same value,
// or both refuse.
TEST_P(CrossCheck, AgreesWithLibplist) {
  std::string bytes = kt::test::readFile(GetParam().path.string());
  auto ours = XmlPlistReader::parse(bytes);
  auto theirs = libplistReading(bytes);
  // Entries are looked up by file name alone, so one applies to a file of that name in either
  // folder. Files listed here skip the plain comparison below.
  if (auto wrong = kLibplistWrong.find(GetParam().path.filename().string()); wrong != kLibplistWrong.end()) {
    // An entry marked false is settled here: we must refuse the file. For one marked true we must
    // read it, and the next check then wants libplist to refuse it or to give a different value.
    EXPECT_EQ(ours.has_value(), wrong->second) << describe(ours);
    EXPECT_FALSE(theirs && ours && same(*ours, *theirs)) << "libplist now reads it as we do";
    return;
  }
  // A refusal by libplist has to be matched by one of ours. Past this point libplist has a value,
  // so ours must have one too before the two are compared.
  if (!theirs) {
    EXPECT_FALSE(ours) << "libplist refuses; we read:\n" << describe(ours);
    return;
  }
  ASSERT_TRUE(ours) << ours.error().message << "\nlibplist reads:\n" << describe(*theirs);
  EXPECT_TRUE(same(*ours, *theirs)) << "we read:\n"
                                    << describe(*ours) << "libplist reads:\n"
                                    << describe(*theirs);
}

// The folder's name goes in front so that files of the same name in the two folders still get
// different test names; data/utf16.plist would become data_utf16_plist.
INSTANTIATE_TEST_SUITE_P(Files, CrossCheck, testing::ValuesIn(crossCheckFiles()), [](const auto& info) {
  std::string name =
      info.param.path.parent_path().filename().string() + "_" + info.param.path.filename().string();
  // GoogleTest allows no dots or dashes in a name. Two files in one folder that differ only in
  // such characters, like a-b.plist and a_b.plist, would end up with the same name, which it
  // rejects. The cast keeps a negative char away from isalnum, whose behaviour is undefined for
  // it.
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
});

}  // namespace
