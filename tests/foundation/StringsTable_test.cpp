/*
 * Feeds StringsTable::parse whole files and short literals, and compares either the complete table
 * or part of the error message. The parameterised suite expects one table from several encodings
 * and property list forms. Two table-driven tests then cover the details of the classic text form
 * and the inputs that must be refused. Failing inputs are matched on the reason given, so an input
 * refused for the wrong cause fails too.
 */
#include "Foundation/StringsTable.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::string fixture(const std::string& name) {
  return kt::test::readFile(std::string(KT_TEST_SOURCE_DIR) + "/fixtures/strings/" + name);
}

// Every fixture in a good encoding holds this same table.
const StringsTable::Table kFixtureTable = {
    {"Cancel", "Abbrechen"},
    {"UninstallConfirmation", "Möchten Sie „Morvanta“ wirklich entfernen? 🙂"},
    {"Unquoted", "Word_1.2"},
    {"Escapes", "a\nb\tc\r\"q\" \\ \u00e9 \U0001F600"},
    {"OnlyKey", "OnlyKey"},
};

// Holds no state; the parameter is a fixture's file name, and each name becomes a test of its own.
class StringsTableEncodingTest : public testing::TestWithParam<const char*> {};

TEST_P(StringsTableEncodingTest, ReadsTheWholeTable) {
  auto table = StringsTable::parse(fixture(GetParam()));
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(*table, kFixtureTable);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StringsTableEncodingTest,
                         testing::Values("utf8.strings", "utf8-bom.strings", "utf16le.strings",
                                         "utf16be.strings", "xml-plist.strings", "binary-plist.strings"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Test names may not contain dashes or dots, so only letters and digits
                           // before the first dot are kept: "utf8-bom.strings" becomes "utf8bom".
                           // Names must also be unique, so two fixtures may not differ only in
                           // punctuation or extension.
                           std::string name;
                           for (const char* c = info.param; *c && *c != '.'; ++c) {
                             // The cast matters because isalnum is undefined for a negative char
                             // other than EOF.
                             if (std::isalnum(static_cast<unsigned char>(*c))) {
                               name.push_back(*c);
                             }
                           }
                           return name;
                         });

struct TextCase {
  const char* what;
  std::string text;
  StringsTable::Table expected;
};

TEST(StringsTableTest, ClassicFormDetails) {
  // A doubled backslash in these literals reaches the parser as one, so "\\U" tests the parser's
  // escape and not the compiler's. In "\\U00411" the parser takes 0041 as 'A' and leaves the last
  // 1 as text, giving "A1". In "\\U41\\U3b1" the next backslash ends the first escape after two
  // digits.
  const std::vector<TextCase> cases = {
      {"empty file", "", {}},
      {"only comments and blanks", "  /* a */\n// b\n\t", {}},
      {"no blanks at all", "\"k\"=\"v\";", {{"k", "v"}}},
      {"comments between every token", "\"k\" /* 1 */ = // 2\n \"v\" /* 3 */ ;", {{"k", "v"}}},
      {"line comment at the very end", "\"k\" = \"v\"; // no newline", {{"k", "v"}}},
      {"a later entry wins", "\"a\" = \"1\";\n\"a\" = \"2\";", {{"a", "2"}}},
      {"a raw line break inside quotes stays", "\"k\" = \"one\ntwo\";", {{"k", "one\ntwo"}}},
      {"comment markers inside quotes are text", "\"k\" = \"/* not */ // either\";",
       {{"k", "/* not */ // either"}}},
      {"short \\U escapes", "\"k\" = \"\\U41\\U3b1\";", {{"k", "A\u03b1"}}},
      {"\\U reads at most four digits", "\"k\" = \"\\U00411\";", {{"k", "A1"}}},
      {"other escapes stand for their character", "\"k\" = \"\\'\\q\\/\";", {{"k", "'q/"}}},
      {"bell, backspace, form feed, vertical tab", "\"k\" = \"\\a\\b\\f\\v\";", {{"k", "\a\b\f\v"}}},
      {"unquoted words take slashes and colons", "path = /usr/lib:x$+-.;", {{"path", "/usr/lib:x$+-."}}},
      {"empty value", "\"k\" = \"\";", {{"k", ""}}},
      {"a key in quotes may hold anything", "\"a = b; c\" = v;", {{"a = b; c", "v"}}},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto table = StringsTable::parse(c.text);
    ASSERT_TRUE(table) << table.error().message;
    // Compares whole tables, so a surplus entry fails as surely as a missing one.
    EXPECT_EQ(*table, c.expected);
  }
}

struct BrokenCase {
  const char* what;
  std::string bytes;
  const char* messagePart;  // what the reason must say
};

TEST(StringsTableTest, BrokenTablesFailWithTheReason) {
  const std::vector<BrokenCase> cases = {
      {"missing semicolon", "\"a\" = \"b\"\n\"c\" = \"d\";", "line 2: expected ';'"},
      {"missing value", "\"a\" = ;", "line 1: expected the value of \"a\""},
      {"missing equals sign", "\"a\" \"b\";", "line 1: expected '=' or ';'"},
      {"text ends after the equals sign", "\"a\" =", "ends where the value"},
      {"unterminated string", "\"a\" = \"b;\n\n", "line 1: a quoted string that is never closed"},
      {"unterminated comment", "\"a\" = \"b\";\n/* open", "line 2: a comment that is never closed"},
      {"a stray character", "\"a\" = \"b\";\n\n{", "line 3: expected a key"},
      {"lone high surrogate escape", "\"a\" = \"\\UD83D\";", "high surrogate"},
      {"high surrogate escape before a plain one", "\"a\" = \"\\UD83D\\U0041\";", "high surrogate"},
      {"lone low surrogate escape", "\"a\" = \"\\UDE00\";", "low surrogate"},
      {"\\U without digits", "\"a\" = \"\\Ux\";", "without hex digits"},
      {"Latin-1 text", fixture("broken-latin1.strings"), "not UTF-8"},
      {"UTF-8 overlong form", "\"a\" = \"\xC0\xAF\";", "not UTF-8"},
      {"UTF-8 encoded surrogate", "\"a\" = \"\xED\xA0\xBD\";", "not UTF-8"},
      {"UTF-8 cut in the middle of a character", "\"a\" = \"\xE2\x80", "not UTF-8"},
      {"UTF-16 with an odd byte count", fixture("broken-utf16-odd.strings"), "odd number of bytes"},
      {"UTF-16 with an unpaired surrogate", fixture("broken-utf16-surrogate.strings"), "unpaired surrogate"},
      {"truncated binary property list", fixture("broken-binary-truncated.strings"), "not a property list"},
      {"property list with an array root", fixture("broken-plist-array.strings"), "not a property list"},
      {"property list with a number value", fixture("broken-plist-number.strings"),
       "the value of \"Cancel\" is not a string"},
      {"XML that is no property list", "<html><body>x</body></html>", "not a property list"},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto table = StringsTable::parse(c.bytes);
    ASSERT_FALSE(table);
    // Looks for a fragment, which leaves the rest of the wording free to change.
    EXPECT_NE(table.error().message.find(c.messagePart), std::string::npos) << table.error().message;
  }
}

}  // namespace
