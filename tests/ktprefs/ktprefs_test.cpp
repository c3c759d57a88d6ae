// ktprefs end to end, as a process in a HOME of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/FileDescriptor.h"
#include "Foundation/RunLoop.h"
#include "WritersLock.h"
#include "plist_test_support.h"
#include "test_support.h"

// RunningKtprefs hands this to posix_spawn, which takes the environment as an argument; the child
// thus gets the variables of the test process as they stand at that moment.
extern char** environ;

using kt::test::ProcessResult;
using kt::test::ScopedTempHome;

namespace {

// Runs the built binary to its end and returns its exit status and both output streams. A command
// that goes on until it is stopped would hold the test here, so those run through RunningKtprefs.
// The arguments are a copy, which leaves the caller's list without the program path.
ProcessResult ktprefs(std::vector<std::string> args) {
  args.insert(args.begin(), KT_KTPREFS_PATH);
  return kt::test::runProcess(args);
}

std::string preferencesFolder(const ScopedTempHome& home) {
  return home.home() + "/Library/Preferences";
}

void makePreferencesFolder(const ScopedTempHome& home) {
  std::filesystem::create_directories(preferencesFolder(home));
}

// Runs a python3 script with the preferences path as sys.argv[1]; it fails when it disagrees.
void expectPython(const std::string& script, const std::string& path) {
  // A failed assert ends python3 with a status other than 0 and puts the text after the comma in
  // its traceback, which the expectation below prints. The script must start at the left margin,
  // as it is appended to the import line.
  auto result = kt::test::runPython("import plistlib, sys, json, datetime, math\n" + script, {path});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

// The dictionary is Python source pasted into the script, so it can use datetime or 2**63, and
// format is the name of a plistlib constant such as FMT_BINARY. ASSERT_EQ needs a function
// returning void and leaves this one, not the calling test.
void writeWithPython(const std::string& dictionary, const std::string& format, const std::string& path) {
  auto result = kt::test::runPython(
      "import plistlib, sys, datetime\n"
      "open(sys.argv[1], 'wb').write(plistlib.dumps(" +
          dictionary + ", fmt=plistlib." + format + "))\n",
      {path});
  ASSERT_EQ(result.exitCode, 0) << result.err;
}

void expectOneErrorLine(const ProcessResult& r) {
  // With position 0, rfind tries a match at the start alone, so 0 means the text begins with the
  // prefix. Counting newlines catches a message spread over several lines as well as one that is
  // not ended.
  EXPECT_EQ(r.err.rfind("ktprefs: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST(Ktprefs, WriteCreatesAnXmlFileThatPlistlibReads) {
  ScopedTempHome home;
  auto r = ktprefs({"write", "Alpha", "HideStatusMenu", "--bool", "true"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_EQ(home.preferencesPath("Alpha"),
            home.home() + "/Library/Preferences/com.keltorn.Morvanta.Alpha.plist");
  expectPython(
      "data = open(sys.argv[1], 'rb').read()\n"
      "assert data.startswith(b'<?xml'), data\n"
      "assert plistlib.loads(data) == {'HideStatusMenu': True}, data\n",
      home.preferencesPath("Alpha"));
}

// The mistakes a user of other tools makes: the brand spelled as its whole preferences domain or
// as the path of its own file is that brand, said once; a brand in the wrong case gets a hint; a
// --file that names nothing is no empty dictionary.
TEST(Ktprefs, CommonMistakesAreCaughtAndSaid) {
  ScopedTempHome home;
  ASSERT_EQ(ktprefs({"write", "Alpha", "HideStatusMenu", "--bool", "true"}).exitCode, 0);
  ASSERT_EQ(ktprefs({"write", "Alpha", "Window:Frame", "--int", "40"}).exitCode, 0);
  const std::string alphaFile = home.preferencesPath("Alpha");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string said;  // on standard error
  };
  const Case cases[] = {
      {{"read", "com.keltorn.Morvanta.Alpha", "HideStatusMenu"},
       0,
       "true\n",
       "ktprefs: taking 'com.keltorn.Morvanta.Alpha' as the brand 'Alpha'\n"},
      {{"read", "com.keltorn.Morvanta.Alpha.plist", "HideStatusMenu"}, 0, "true\n", "as the brand 'Alpha'"},
      {{"read", alphaFile, "HideStatusMenu"}, 0, "true\n", "as the brand 'Alpha'"},
      {{"read", "alpha"}, 0, "", "did you mean 'Alpha'?"},
      {{"read", "--file", home.home() + "/no-such.plist"}, 1, "", "no-such.plist: no such file"},
      {{"read", "Alpha", "Window.Frame"}, 1, "", "key paths separate keys with ':' (Window:Frame)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = ktprefs(c.args);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
  // A write through the domain writes the brand's own file, and makes no brand of the domain.
  ASSERT_EQ(ktprefs({"write", "com.keltorn.Morvanta.Alpha", "Other", "--int", "1"}).exitCode, 0);
  EXPECT_EQ(ktprefs({"read", "Alpha", "Other"}).out, "1\n");
  EXPECT_EQ(ktprefs({"list"}).out, "Alpha\n");
}

// Every "@prefs" in text made Tablet's preferences file, every "@/" HOME and a slash.
std::string withPaths(std::string text, const ScopedTempHome& home) {
  for (const auto& [mark, path] :
       {std::pair<std::string, std::string>{"@prefs", home.preferencesPath("Tablet")},
        {"@/", home.home() + "/"}}) {
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
      text.replace(at, mark.size(), path);
    }
  }
  return text;
}

// What users of other preference tools reach for first: a default for a missing key, the keys of
// a dictionary, a lint of files, each with its output and status.
TEST(Ktprefs, HabitsOfOtherToolsHaveTheirForms) {
  ScopedTempHome home;
  makePreferencesFolder(home);
  writeWithPython(
      "{'HideStatusMenu': False, 'Name': 'pen', 'Window': {'Frame': [10, 20], 'Open': True},"
      " 'k:colon': 1, 'caf\\u00e9': 'x'}",
      "FMT_BINARY", home.preferencesPath("Tablet"));
  writeWithPython("{'b': 1, 'a': {}}", "FMT_XML", home.home() + "/other.plist");
  writeWithPython("[1, 2]", "FMT_XML", home.home() + "/array.plist");
  kt::test::writeFile(home.home() + "/text.txt", "Other = kept\n");
  kt::test::writeFile(home.home() + "/in.json", "{\"Key\": 1}\n");
  std::filesystem::create_directory(home.home() + "/folder");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;   // exactly
    std::string said;  // in standard error, "" for nothing
  };
  const Case kCases[] = {
      // read --default: the default stands in for a value that is not there, and only for that.
      {{"read", "Tablet", "Missing", "--default", "7"}, 0, "7\n", ""},
      {{"read", "Tablet", "Name", "--default", "7"}, 0, "pen\n", ""},
      {{"read", "Tablet", "Window:Frame:5", "--default", "two words"}, 0, "two words\n", ""},
      {{"read", "Tablet", "Name:x", "--default", "d"}, 0, "d\n", ""},
      {{"read", "--json", "Tablet", "Missing", "--default", "7"}, 0, "\"7\"\n", ""},
      {{"read", "Nobody", "Key", "--default", "-1"}, 0, "-1\n", "has no preferences file"},
      {{"read", "--file", "@/none.plist", "Key", "--default", "7"}, 1, "", "none.plist: no such file"},
      {{"read", "Tablet", "--default", "7"}, 2, "", "give the KEY"},
      // A default no file could hold is the caller's mistake, whatever the form.
      {{"read", "--json", "Tablet", "Missing", "--default", "\xff"},
       2,
       "",
       "--default VALUE is not valid UTF-8"},
      {{"read", "--format", "xml", "Tablet", "Missing", "--default", "a\x01"},
       2,
       "",
       "--default VALUE holds the control character 0x01"},
      {{"read", "--json", "--format", "xml", "Tablet"}, 2, "", "--json asks for JSON already"},
      // keys: sorted as the file is written, an array's indexes, exact when piped.
      {{"keys", "Tablet"}, 0, "HideStatusMenu\nName\nWindow\ncaf\xc3\xa9\nk:colon\n", ""},
      {{"keys", "Tablet", "Window"}, 0, "Frame\nOpen\n", ""},
      {{"keys", "Tablet", "Window:Frame"}, 0, "0\n1\n", ""},
      {{"keys", "--file", "@/other.plist"}, 0, "a\nb\n", ""},
      {{"keys", "--file", "@/other.plist", "a"}, 0, "", ""},
      {{"keys", "Nobody"}, 0, "", "has no preferences file"},
      {{"keys", "Tablet", "Name"}, 3, "", "'Name' holds a value of type string, which has no keys"},
      {{"keys", "Tablet", "Window.Frame"}, 1, "", "key paths separate keys with ':' (Window:Frame)"},
      {{"keys", "--file", "@/none.plist"}, 1, "", "none.plist: no such file"},
      {{"list-keys", "Tablet"}, 2, "", "did you mean 'keys'?"},
      // rename of a --file that names nothing blames the path, as read and keys do.
      {{"rename", "--file", "@/none.plist", "a", "b"}, 1, "", "none.plist: no such file"},
      // lint: a line a file; the worst status wins, whatever the order.
      {{"lint", "@prefs", "@/other.plist", "@/array.plist"},
       0,
       "@prefs: OK\n@/other.plist: OK\n@/array.plist: OK\n",
       ""},
      {{"lint", "@prefs", "@/text.txt"},
       3,
       "@prefs: OK\n@/text.txt: not a property list: neither XML nor binary\n",
       ""},
      {{"lint", "@/in.json"},
       3,
       "@/in.json: JSON, not a property list ('ktprefs convert --to xml' makes one of it)\n",
       ""},
      {{"lint", "@/none.plist", "@/text.txt"},
       4,
       "@/none.plist: no such file\n@/text.txt: not a property list: neither XML nor binary\n",
       ""},
      {{"lint", "@/text.txt", "@/folder", "@prefs"},
       4,
       "@/text.txt: not a property list: neither XML nor binary\n@/folder: a folder, not a file\n@prefs: "
       "OK\n",
       ""},
      {{"-lint", "@prefs"}, 2, "", "did you mean 'lint'?"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args;
    std::string label = "ktprefs";
    for (const std::string& a : c.args) {
      args.push_back(withPaths(a, home));
      label += " " + a;
    }
    SCOPED_TRACE(label);
    auto r = ktprefs(args);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    EXPECT_EQ(r.out, withPaths(c.out, home));
    if (c.said.empty()) {
      EXPECT_TRUE(r.err.empty()) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
  }
  // None of them wrote anything: the brand's file is the one python3 wrote, in binary.
  EXPECT_TRUE(kt::test::readFile(home.preferencesPath("Tablet")).starts_with("bplist"));
  EXPECT_EQ(kt::test::listFolder(preferencesFolder(home)),
            std::vector<std::string>{"com.keltorn.Morvanta.Tablet.plist"});
}

TEST(Ktprefs, PathPrintsThePathAndCreatesNothing) {
  ScopedTempHome home;
  auto r = ktprefs({"path", "Alpha"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, home.preferencesPath("Alpha") + "\n");
  EXPECT_TRUE(kt::test::listFolder(home.home()).empty());
}

TEST(Ktprefs, ReadOfAMissingFileIsAnEmptyDictionaryAndCreatesNothing) {
  ScopedTempHome home;
  auto xml = ktprefs({"read", "Alpha"});
  ASSERT_EQ(xml.exitCode, 0) << xml.err;
  EXPECT_NE(xml.out.find("<dict/>"), std::string::npos) << xml.out;
  auto json = ktprefs({"read", "--json", "Alpha"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, "{}\n");
  EXPECT_TRUE(kt::test::listFolder(home.home()).empty());
}

// Each type flag: what `read KEY` prints back, and what python3 finds in the file.
struct WriteCase {
  std::vector<std::string> writeArgs;  // after "write Alpha Key"
  // Left empty for arrays and dictionaries, which print as XML: the output of read is then not
  // compared, and the Python check on the file stands alone.
  std::string printed;
  std::string pythonValue;
};

// Data is taken as hex where it can be: 00ff68 gives the three bytes that base64 prints as AP9o.
// AP9oaQ== is no hex and is decoded as base64, and the base64: prefix decides for AAAA, which
// would also pass as the two bytes aa aa. A time with an offset is stored as UTC, 14:45:10+01:00
// as 13:45:10. After a plain -dict the words alternate between key and value and stay strings, so
// n gets '1' and not a number.
const WriteCase kWrites[] = {
    {{"--bool", "true"}, "true\n", "True"},
    {{"--bool", "NO"}, "false\n", "False"},
    {{"--int", "-9223372036854775808"}, "-9223372036854775808\n", "-2**63"},
    {{"--int", "18446744073709551615"}, "18446744073709551615\n", "2**64 - 1"},
    {{"--int", "+7"}, "7\n", "7"},
    {{"--int", "-5"}, "-5\n", "-5"},
    {{"--real", "0.1"}, "0.1\n", "0.1"},
    {{"--real", "2"}, "2.0\n", "2.0"},
    {{"--real", "-1e300"}, "-1e+300\n", "-1e300"},
    {{"hello world"}, "hello world\n", "'hello world'"},
    {{"--string", "caf\xc3\xa9"}, "caf\xc3\xa9\n", "'caf\\u00e9'"},
    {{"--", "--looks-like-an-option"}, "--looks-like-an-option\n", "'--looks-like-an-option'"},
    // As users of other preference tools spell the types.
    {{"-bool", "YES"}, "true\n", "True"},
    {{"-integer", "42"}, "42\n", "42"},
    {{"-float", "1.5"}, "1.5\n", "1.5"},
    {{"-string", "x"}, "x\n", "'x'"},
    {{"--data", "00ff68"}, "AP9o\n", "b'\\x00\\xffh'"},
    {{"-data", "0x00FF"}, "AP8=\n", "b'\\x00\\xff'"},
    {{"--data", "AP9oaQ=="}, "AP9oaQ==\n", "b'\\x00\\xffhi'"},
    {{"--data", "base64:AAAA"}, "AAAA\n", "b'\\x00\\x00\\x00'"},
    {{"--date", "2024-02-29T13:45:10Z"},
     "2024-02-29T13:45:10Z\n",
     "datetime.datetime(2024, 2, 29, 13, 45, 10)"},
    {{"-date", "2024-02-29 14:45:10+01:00"},
     "2024-02-29T13:45:10Z\n",
     "datetime.datetime(2024, 2, 29, 13, 45, 10)"},
    {{"--date", "0001-01-01"}, "0001-01-01T00:00:00Z\n", "datetime.datetime(1, 1, 1)"},
    {{"-array", "a", "b"}, "", "['a', 'b']"},
    {{"--array"}, "", "[]"},
    {{"--array", R"([1, -2.5, "x", true, [], {"$data": "AP8="}, {"$date": "2020-01-01"}])"},
     "",
     "[1, -2.5, 'x', True, [], b'\\x00\\xff', datetime.datetime(2020, 1, 1)]"},
    {{"-dict", "k", "v", "n", "1"}, "", "{'k': 'v', 'n': '1'}"},
    {{"--dict",
      R"({"big": 18446744073709551615, "neg": -9223372036854775808, "lit": {"$dict": {"$data": "x"}}})"},
     "",
     "{'big': 2**64 - 1, 'neg': -2**63, 'lit': {'$data': 'x'}}"},
};

TEST(Ktprefs, WriteThenReadEachType) {
  for (const WriteCase& c : kWrites) {
    std::string label;
    for (const auto& a : c.writeArgs) {
      label += a + " ";
    }
    SCOPED_TRACE(label);
    ScopedTempHome home;
    std::vector<std::string> args{"write", "Alpha", "Key"};
    args.insert(args.end(), c.writeArgs.begin(), c.writeArgs.end());
    auto w = ktprefs(args);
    ASSERT_EQ(w.exitCode, 0) << w.err;
    auto r = ktprefs({"read", "Alpha", "Key"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (!c.printed.empty()) {
      EXPECT_EQ(r.out, c.printed);
    }
    // Python holds True == 1 and 2.0 == 2, so equality alone would accept a value stored with the
    // wrong type. Comparing the type as well tells --real 2 from an integer 2.
    expectPython(
        "v = plistlib.load(open(sys.argv[1], 'rb'))['Key']\n"
        "want = " +
            c.pythonValue +
            "\n"
            "assert v == want and type(v) is type(want), (v, want)\n",
        home.preferencesPath("Alpha"));
  }
}

// Every kind of value, written by another program.
const char* kEveryKind =
    "{'HideStatusMenu': False, 'Small': -42, 'Max': 2**63 - 1, 'Min': -2**63, 'Ratio': 0.1,"
    " 'Whole': 3.0, 'NotANumber': float('nan'), 'Up': float('inf'), 'Down': float('-inf'),"
    " 'Text': 'quote \" backslash \\\\ newline \\n tab \\t caf\\u00e9', 'Blob': b'\\x00\\xffhi',"
    " 'When': datetime.datetime(2024, 2, 29, 13, 45, 10), 'List': [1, 'two', [True]],"
    " 'Nested': {'b': 1, 'a': {'c': []}}, 'Empty': {}}";

TEST(Ktprefs, ReadJsonFollowsTheJsonRules) {
  ScopedTempHome home;
  makePreferencesFolder(home);
  const std::string path = home.preferencesPath("Alpha");
  writeWithPython(kEveryKind, "FMT_XML", path);
  auto r = ktprefs({"read", "--json", "Alpha"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  kt::test::writeFile(path + ".json", r.out);
  // The first parse turns each object into a list of pairs, since comparing dictionaries would not
  // show the order of the keys; the order is checked at the top level. The wanted 'NaN' and
  // 'Infinity' are strings: json.loads also accepts a bare NaN but makes it a float, and the
  // comparison would fail. Whole is checked for its type because 3 == 3.0 in Python.
  expectPython(
      "text = open(sys.argv[1] + '.json').read()\n"
      "pairs = json.loads(text, object_pairs_hook=lambda p: p)\n"
      "keys = [k for k, _ in pairs]\n"
      "assert keys == sorted(keys), keys\n"
      "d = json.loads(text)\n"
      "want = {'HideStatusMenu': False, 'Small': -42, 'Max': 2**63 - 1, 'Min': -2**63, 'Ratio': 0.1,"
      " 'Whole': 3.0, 'NotANumber': 'NaN', 'Up': 'Infinity', 'Down': '-Infinity',"
      " 'Text': 'quote \" backslash \\\\ newline \\n tab \\t caf\\u00e9', 'Blob': 'AP9oaQ==',"
      " 'When': '2024-02-29T13:45:10Z', 'List': [1, 'two', [True]],"
      " 'Nested': {'a': {'c': []}, 'b': 1}, 'Empty': {}}\n"
      "assert d == want, d\n"
      "assert type(d['Whole']) is float\n",
      path);

  // This is 2^63 - 1, digit for digit; a detour through a double would round it to 2^63.
  auto one = ktprefs({"read", "--json", "Alpha", "Max"});
  EXPECT_EQ(one.out, "9223372036854775807\n");
}

TEST(Ktprefs, ReadOneValuePrintsScalarsAsTheyAreAndContainersAsXml) {
  ScopedTempHome home;
  makePreferencesFolder(home);
  const std::string path = home.preferencesPath("Alpha");
  writeWithPython(kEveryKind, "FMT_BINARY", path);
  // The scalars come out without quotes or markup. Blob is 00 ff 68 69: its 32 bits split into the
  // six-bit groups 0, 15, 61, 40, 26 and 16, which are A, P, 9, o, a and Q, and two equals signs
  // fill up the second group of four characters.
  const std::pair<const char*, const char*> kScalars[] = {
      {"HideStatusMenu", "false\n"},
      {"Max", "9223372036854775807\n"},
      {"Ratio", "0.1\n"},
      {"NotANumber", "NaN\n"},
      {"Down", "-Infinity\n"},
      {"Blob", "AP9oaQ==\n"},
      {"When", "2024-02-29T13:45:10Z\n"},
  };
  for (auto [key, printed] : kScalars) {
    SCOPED_TRACE(key);
    auto r = ktprefs({"read", "Alpha", key});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, printed);
  }
  auto nested = ktprefs({"read", "Alpha", "Nested"});
  ASSERT_EQ(nested.exitCode, 0) << nested.err;
  kt::test::writeFile(path + ".nested", nested.out);
  expectPython(
      "data = open(sys.argv[1] + '.nested', 'rb').read()\n"
      "assert data.startswith(b'<?xml'), data\n"
      "assert plistlib.loads(data) == {'b': 1, 'a': {'c': []}}, data\n",
      path);
}

// Another program wrote the file in the binary encoding: a write turns it into XML and keeps
// every other key as it was.
TEST(Ktprefs, RewritesABinaryFileAsXmlKeepingEveryOtherKey) {
  ScopedTempHome home;
  makePreferencesFolder(home);
  const std::string path = home.preferencesPath("Alpha");
  writeWithPython(kEveryKind, "FMT_BINARY", path);
  auto r = ktprefs({"write", "Alpha", "HideStatusMenu", "--bool", "true"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // NaN is taken out of both dictionaries once it is known to have survived: it differs from
  // itself, and comparing the rest would fail on it. The other keys, the infinities and the nested
  // containers among them, are compared as a whole.
  expectPython(std::string("data = open(sys.argv[1], 'rb').read()\n"
                           "assert data.startswith(b'<?xml'), 'not XML'\n"
                           "d = plistlib.loads(data)\n"
                           "want = ") +
                   kEveryKind +
                   "\n"
                   "want['HideStatusMenu'] = True\n"
                   "for k in ('NotANumber',):\n"
                   "    assert math.isnan(d.pop(k)); want.pop(k)\n"
                   "assert d == want, d\n",
               path);
}

TEST(Ktprefs, DeleteRemovesOnlyThatKey) {
  ScopedTempHome home;
  makePreferencesFolder(home);
  const std::string path = home.preferencesPath("Alpha");
  writeWithPython("{'HideStatusMenu': True, 'Other': 'kept', 'List': [1, 2]}", "FMT_BINARY", path);
  auto r = ktprefs({"delete", "Alpha", "HideStatusMenu"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  expectPython(
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "assert d == {'Other': 'kept', 'List': [1, 2]}, d\n",
      path);
}

TEST(Ktprefs, HelpForTheCommandAndEachSubcommand) {
  // Help wins over mistakes on the same line: the last row has an unknown option and too few
  // arguments, and still has to end with status 0.
  const std::vector<std::vector<std::string>> kHelp = {
      {"--help"},
      {"-h"},
      {"help"},
      {"help", "write"},
      {"path", "--help"},
      {"read", "--help"},
      {"write", "--help"},
      {"delete", "--help"},
      {"watch", "--help"},
      {"help", "watch"},
      {"write", "Alpha", "--bogus", "--help"},
  };
  ScopedTempHome home;
  for (const auto& args : kHelp) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    auto r = ktprefs(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Usage: ktprefs", 0), 0u) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
  }
  EXPECT_NE(ktprefs({"write", "--help"}).out.find("--real"), std::string::npos);
  EXPECT_TRUE(kt::test::listFolder(home.home()).empty());
}

// What stands in HOME before an erring run.
enum class Setup {
  Nothing,
  DictionaryFile,      // a readable file holding Other = kept
  TextFile,            // a file that is no property list
  Folder,              // a folder at the file's path
  PreferencesIsAFile,  // ~/Library/Preferences is a regular file
  DanglingLink,        // the file's path is a link into a folder that does not exist
  LinkLoop,            // the file's path is a link to itself
  LoneUid,             // a file holding CF$UID = 5 and Other = kept
  ControlCharacter,    // a binary file holding Bell = "ring\a", which XML cannot carry, and Other = kept
};

struct ErrorCase {
  std::vector<std::string> args;  // "@prefs" stands for Alpha's preferences file, "@/" for HOME
  Setup setup;
  // As the table uses them: 1 for a key that is not there, 2 for arguments or changes that are
  // refused, 3 for a file or an input that is no property list dictionary, 4 where the system gets
  // in the way, such as a path that cannot be opened or created.
  int status;
};

const ErrorCase kErrors[] = {
    {{}, Setup::Nothing, 2},
    {{"frobnicate", "Alpha"}, Setup::Nothing, 2},
    {{"--json", "read", "Alpha"}, Setup::Nothing, 2},
    {{"read"}, Setup::Nothing, 2},
    {{"read", "Alpha", "Key", "Extra"}, Setup::Nothing, 2},
    {{"read", "--bool", "Alpha"}, Setup::Nothing, 2},
    {{"path", "--json", "Alpha"}, Setup::Nothing, 2},
    {{"write", "Alpha", "Key"}, Setup::Nothing, 2},
    {{"write", "--json", "Alpha", "Key", "v"}, Setup::Nothing, 2},
    {{"write", "--int", "Alpha", "Key", "1.5"}, Setup::Nothing, 2},
    {{"write", "--int", "Alpha", "Key", "18446744073709551616"}, Setup::Nothing, 2},
    {{"write", "--int", "Alpha", "Key", "-9223372036854775809"}, Setup::Nothing, 2},
    {{"write", "--int", "Alpha", "Key", ""}, Setup::Nothing, 2},
    {{"write", "--real", "Alpha", "Key", "1e999"}, Setup::Nothing, 2},
    {{"write", "--real", "Alpha", "Key", "two"}, Setup::Nothing, 2},
    {{"write", "--bool", "Alpha", "Key", "maybe"}, Setup::Nothing, 2},
    {{"write", "--bool", "--int", "Alpha", "Key", "1"}, Setup::Nothing, 2},
    // The brand is command-line input: refused before any path is formed.
    {{"path", ""}, Setup::Nothing, 2},
    {{"read", "a/b"}, Setup::Nothing, 2},
    {{"write", ".", "Key", "v"}, Setup::Nothing, 2},
    {{"write", "..", "Key", "v"}, Setup::Nothing, 2},
    {{"delete", "../Alpha", "Key"}, Setup::Nothing, 2},
    {{"read", "Alpha", "Missing"}, Setup::DictionaryFile, 1},
    {{"read", "--json", "Alpha", "Missing"}, Setup::DictionaryFile, 1},
    {{"delete", "Alpha", "Missing"}, Setup::DictionaryFile, 1},
    {{"delete", "Alpha", "Missing"}, Setup::Nothing, 1},
    {{"read", "Alpha"}, Setup::TextFile, 3},
    {{"write", "Alpha", "Key", "v"}, Setup::TextFile, 3},
    {{"delete", "Alpha", "Other"}, Setup::TextFile, 3},
    {{"read", "Alpha", "Key"}, Setup::Folder, 3},
    {{"write", "Alpha", "Key", "v"}, Setup::Folder, 3},
    {{"write", "Alpha", "Key", "v"}, Setup::PreferencesIsAFile, 4},
    {{"write", "Alpha", "Key", "v"}, Setup::DanglingLink, 4},
    {{"watch"}, Setup::Nothing, 2},
    {{"watch", "Alpha", "Beta"}, Setup::Nothing, 2},
    {{"watch", "a/b"}, Setup::Nothing, 2},
    {{"watch", "--json", "Alpha"}, Setup::Nothing, 2},
    {{"watch", "--count", "0", "Alpha"}, Setup::Nothing, 2},
    {{"watch", "--count", "-1", "Alpha"}, Setup::Nothing, 2},
    {{"watch", "--count", "two", "Alpha"}, Setup::Nothing, 2},
    {{"watch", "--timeout", "-1", "Alpha"}, Setup::Nothing, 2},
    {{"watch", "--timeout", "nan", "Alpha"}, Setup::Nothing, 2},
    {{"watch", "--timeout", "1e10", "Alpha"}, Setup::Nothing, 2},
    {{"watch", "Alpha", "--count"}, Setup::Nothing, 2},
    {{"write", "--count", "1", "Alpha", "Key", "v"}, Setup::Nothing, 2},
    {{"watch", "--timeout", "0", "Alpha"}, Setup::PreferencesIsAFile, 4},
    // A file that cannot be opened is the system's reason, never an empty dictionary.
    {{"read", "Alpha"}, Setup::LinkLoop, 4},
    {{"export", "Alpha"}, Setup::LinkLoop, 4},
    {{"write", "Alpha", "Key", "v"}, Setup::LinkLoop, 4},
    {{"read", std::string(300, 'x')}, Setup::DictionaryFile, 4},
    // What the file could not keep, or would read back as something else, is refused.
    {{"write", "Alpha", "Key\x01", "v"}, Setup::Nothing, 2},
    {{"write", "Alpha", "Key", "a\x1b[31m"}, Setup::Nothing, 2},
    {{"write", "Alpha", "Key", "\xff\xfe"}, Setup::Nothing, 2},
    {{"write", "Alpha", "Key", "--dict", R"({"k": "\u0001"})"}, Setup::Nothing, 2},
    {{"write", "Alpha", "Key", "--date", "10000-01-01"}, Setup::Nothing, 2},
    {{"write", "Alpha", "CF$UID", "--int", "5"}, Setup::Nothing, 2},
    {{"write", "Alpha", "Key", "--dict", R"({"CF$UID": 1})"}, Setup::Nothing, 2},
    {{"delete", "Alpha", "Other"}, Setup::LoneUid, 2},
    // Key paths that run into a value that is no container, or past an array's end.
    {{"write", "Alpha", "Other:x", "v"}, Setup::DictionaryFile, 2},
    {{"read", "Alpha", "Other:x"}, Setup::DictionaryFile, 1},
    {{"delete", "Alpha", "Other:x"}, Setup::DictionaryFile, 1},
    {{"read", "Alpha", "a\\b"}, Setup::DictionaryFile, 2},
    {{"read-type", "Alpha", "Missing"}, Setup::DictionaryFile, 1},
    {{"write", "Alpha", "Other", "--array-add", "x"}, Setup::DictionaryFile, 2},
    {{"write", "Alpha", "Key", "--dict", "odd"}, Setup::Nothing, 2},
    {{"write", "Alpha", "Key", "--array", "[1,"}, Setup::Nothing, 2},
    {{"write", "Alpha", "Key", "--array", "[null]"}, Setup::Nothing, 2},
    {{"write", "Alpha", "Key", "--array", "[18446744073709551616]"}, Setup::Nothing, 2},
    {{"write", "Alpha", "Key", "--data", "xyz"}, Setup::Nothing, 2},
    {{"write", "Alpha", "Key", "--date", "2023-02-29"}, Setup::Nothing, 2},
    {{"write", "Alpha", "Key", "--wait", "soon", "v"}, Setup::Nothing, 2},
    {{"delete", "Alpha", "--wait", "-1"}, Setup::DictionaryFile, 2},
    {{"convert", "--to", "xml", "--wait=never", "@prefs", "@/out.plist"}, Setup::DictionaryFile, 2},
    {{"write", "Alpha", "Key", "a", "b"}, Setup::Nothing, 2},
    // Imports that are no dictionary change nothing.
    {{"import", "Alpha", "-"}, Setup::DictionaryFile, 3},
    {{"import", "Alpha", "/nonexistent/input.plist"}, Setup::DictionaryFile, 4},
    {{"export", "Alpha", "--format", "yaml"}, Setup::DictionaryFile, 2},
    {{"convert", "/nonexistent/input.plist"}, Setup::Nothing, 2},
    // JSON where the preferences reader would then find no property list.
    {{"convert", "--to", "json", "@prefs"}, Setup::DictionaryFile, 2},
    {{"convert", "--to=json", "@prefs", "@prefs"}, Setup::DictionaryFile, 2},
    {{"convert", "--to", "json", "@prefs", "@/new.plist"}, Setup::DictionaryFile, 2},
    {{"convert", "--to", "xml", "@prefs", "@/missing/out.plist"}, Setup::DictionaryFile, 4},
    {{"read", "Alpha", "--format", "yaml"}, Setup::Nothing, 2},
    {{"list", "extra"}, Setup::Nothing, 2},
    // A file holding a value XML cannot carry is read, but never saved over, nor is any XML of it
    // written, to a file or to standard output.
    {{"write", "Alpha", "Key", "v"}, Setup::ControlCharacter, 3},
    {{"write", "Alpha", "Other", "--dict-add", "k", "v"}, Setup::ControlCharacter, 3},
    {{"delete", "Alpha", "Other"}, Setup::ControlCharacter, 3},
    {{"import", "Beta", "@prefs"}, Setup::ControlCharacter, 3},
    {{"read", "Alpha"}, Setup::ControlCharacter, 3},
    {{"read", "Alpha", "--format", "xml", "Bell"}, Setup::ControlCharacter, 3},
    {{"export", "Alpha"}, Setup::ControlCharacter, 3},
    {{"export", "Alpha", "@/out.plist"}, Setup::ControlCharacter, 3},
    {{"convert", "--to", "xml", "@prefs"}, Setup::ControlCharacter, 3},
    {{"convert", "--to", "xml", "@prefs", "@/out.plist"}, Setup::ControlCharacter, 3},
    {{"rename", "Alpha", "Other", "New"}, Setup::ControlCharacter, 3},
    // The habits of other tools, refused as every other change is: nothing written, nothing made.
    {{"read", "Alpha", "Key", "--default"}, Setup::Nothing, 2},
    {{"read", "Alpha", "Key", "--default", "v"}, Setup::TextFile, 3},
    {{"keys", "Alpha", "Missing"}, Setup::DictionaryFile, 1},
    {{"keys", "Alpha", "Other"}, Setup::DictionaryFile, 3},
    {{"keys", "Alpha"}, Setup::TextFile, 3},
    {{"keys", "Alpha"}, Setup::LinkLoop, 4},
    {{"keys", "Alpha", "a", "b"}, Setup::DictionaryFile, 2},
    {{"rename", "Alpha", "Other"}, Setup::DictionaryFile, 2},
    {{"rename", "Alpha", "Missing", "New"}, Setup::DictionaryFile, 1},
    {{"rename", "Alpha", "Missing", "New"}, Setup::Nothing, 1},
    {{"rename", "Alpha", "Other", "Other"}, Setup::DictionaryFile, 2},
    {{"rename", "Alpha", "Other", "Other:x"}, Setup::DictionaryFile, 2},
    {{"rename", "Alpha", "Other", "New\x01"}, Setup::DictionaryFile, 2},
    {{"rename", "Alpha", "Other", "New"}, Setup::TextFile, 3},
    {{"rename", "Alpha", "Other", "New"}, Setup::LinkLoop, 4},
    {{"rename", "Alpha", "Other", "New", "--wait", "soon"}, Setup::DictionaryFile, 2},
    {{"import", "--merge", "Alpha", "-"}, Setup::DictionaryFile, 3},
    {{"import", "--merge", "Alpha", "@prefs"}, Setup::TextFile, 3},
    {{"import", "--merge", "Alpha", "/nonexistent/input.plist"}, Setup::DictionaryFile, 4},
    {{"watch", "--file", "@/none.plist"}, Setup::Nothing, 1},
    {{"watch", "--merge", "Alpha"}, Setup::Nothing, 2},
    {{"lint"}, Setup::Nothing, 2},
    {{"lint", "--merge", "@prefs"}, Setup::DictionaryFile, 2},
};

void prepare(const ScopedTempHome& home, Setup setup) {
  const std::string path = home.preferencesPath("Alpha");
  switch (setup) {
    case Setup::Nothing:
      return;
    case Setup::DictionaryFile:
      makePreferencesFolder(home);
      writeWithPython("{'Other': 'kept'}", "FMT_XML", path);
      return;
    case Setup::TextFile:
      makePreferencesFolder(home);
      kt::test::writeFile(path, "Other = kept\n");
      return;
    case Setup::Folder:
      makePreferencesFolder(home);
      std::filesystem::create_directory(path);
      return;
    case Setup::PreferencesIsAFile:
      std::filesystem::create_directories(home.home() + "/Library");
      kt::test::writeFile(preferencesFolder(home), "not a folder");
      return;
    case Setup::DanglingLink:
      makePreferencesFolder(home);
      std::filesystem::create_symlink(home.home() + "/missing/target.plist", path);
      return;
    case Setup::LinkLoop:
      makePreferencesFolder(home);
      std::filesystem::create_symlink(path, path);
      return;
    case Setup::LoneUid:
      makePreferencesFolder(home);
      writeWithPython("{'CF$UID': 5, 'Other': 'kept'}", "FMT_BINARY", path);
      return;
    case Setup::ControlCharacter:
      makePreferencesFolder(home);
      writeWithPython("{'Bell': 'ring\\x07', 'Other': {'k': 'kept'}}", "FMT_BINARY", path);
      return;
  }
}

// Every file under a folder with its content, to show that an erring run changed nothing.
std::string snapshot(const std::string& folder) {
  std::string out;
  std::error_code ec;
  // With the error_code forms, a folder that cannot be read ends the walk instead of throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out += it->path().string();
    // is_regular_file follows a link, and on a link to itself that throws, so links are sorted out
    // first and enter the result by path alone.
    if (!it->is_symlink() && it->is_regular_file()) {
      out += " [" + kt::test::readFile(it->path().string()) + "]";
    }
    out += "\n";
  }
  return out;
}

TEST(Ktprefs, ErrorsGiveTheirStatusAndOneLineAndChangeNothing) {
  for (const ErrorCase& c : kErrors) {
    std::string label = "ktprefs";
    for (const auto& a : c.args) {
      label += " '" + a + "'";
    }
    SCOPED_TRACE(label);
    ScopedTempHome home;
    prepare(home, c.setup);
    const std::string before = snapshot(home.home());
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "@prefs") {
        a = home.preferencesPath("Alpha");
      } else if (a.starts_with("@/")) {
        a.replace(0, 1, home.home());
      }
    }
    auto r = ktprefs(args);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    expectOneErrorLine(r);
    if (c.setup == Setup::ControlCharacter) {
      EXPECT_NE(r.err.find("Bell"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("cannot be written as XML: the control character U+0007"), std::string::npos)
          << r.err;
    }
    // Not even the preferences folder or a lock file.
    EXPECT_EQ(snapshot(home.home()), before);
  }
}

// Two writers of different keys at once, many times over: the lock makes each read-change-save
// wait for the other, so no round loses either key.
TEST(Ktprefs, ConcurrentWritersNeverLoseAChange) {
  ScopedTempHome home;
  constexpr int kRounds = 30;
  // The statuses are collected and judged after the join, so the threads share no vector and make
  // no assertions of their own. kRounds is a constant expression and needs no capture.
  auto writer = [](const std::string& prefix, std::vector<int>& statuses) {
    for (int i = 0; i < kRounds; ++i) {
      // The number is both the end of the key and the value, as in A7 = 7, so the expected
      // dictionary of 60 keys can be computed below.
      statuses.push_back(
          ktprefs({"write", "--int", "Alpha", prefix + std::to_string(i), std::to_string(i)}).exitCode);
    }
  };
  std::vector<int> statusesA, statusesB;
  // std::thread copies its arguments; std::ref makes the lambda fill the test's own vector.
  std::thread a(writer, "A", std::ref(statusesA));
  std::thread b(writer, "B", std::ref(statusesB));
  a.join();
  b.join();
  EXPECT_EQ(std::count(statusesA.begin(), statusesA.end(), 0), kRounds);
  EXPECT_EQ(std::count(statusesB.begin(), statusesB.end(), 0), kRounds);
  expectPython(
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "want = {p + str(i): i for p in 'AB' for i in range(" +
          std::to_string(kRounds) +
          ")}\n"
          "assert d == want, sorted(set(want) - set(d))\n",
      home.preferencesPath("Alpha"));
}

// ---- watch ----

// As another program saves: a temporary file beside the path, then renamed onto it.
void replaceWithPython(const std::string& dictionary, const std::string& path) {
  // rename swaps the new file in at one stroke, so a follower sees the old or the new dictionary
  // whole, and the path names another file afterwards. Both names lie in one folder, since rename
  // does not work across file systems.
  auto result = kt::test::runPython(
      "import os, plistlib, sys\n"
      "p = sys.argv[1]\n"
      "open(p + '.tmp', 'wb').write(plistlib.dumps(" +
          dictionary +
          "))\n"
          "os.rename(p + '.tmp', p)\n",
      {path});
  ASSERT_EQ(result.exitCode, 0) << result.err;
}

// ktprefs running beside the test: its standard output is read line by line through the main
// run loop, which also reaps it.
class RunningKtprefs {
 public:
  // Starts the child with its standard output on a pipe and its standard error in a file, then
  // hands the reading end and the process id to the main run loop. If the pipe or the spawn fails,
  // the test is marked as failed and the members keep values the destructor can deal with.
  explicit RunningKtprefs(std::vector<std::string> args) {
    args.insert(args.begin(), KT_KTPREFS_PATH);
    // posix_spawn wants writable char pointers ended by a null. They point into the strings of
    // args, which must not change or move until the call is done.
    std::vector<char*> argv;
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int out[2];
    // Both ends close by themselves in the child on exec. The copy that adddup2 makes as
    // descriptor 1 does not carry that flag and stays open, so the child holds the writing end as
    // its standard output and nowhere else.
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    // A file takes the messages without being read, whereas a second pipe that is not drained
    // could fill up and stop the child.
    const std::string err = errors_ / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The writing end was closed just above: if the parent kept it, the pipe would still have a
    // writer after the child's exit, and read would not report the end. The reading end now
    // belongs to the object, even if the spawn failed.
    out_ = out[0];
    if (rc != 0) {
      ADD_FAILURE() << "cannot start ktprefs: " << std::strerror(rc);
      // After a failed spawn the stored process id is unspecified; -1 tells the destructor that
      // there is no child.
      pid_ = -1;
      return;
    }
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    kt::RunLoop& loop = kt::RunLoop::main();
    // readAvailable reads until nothing is left, which is why the descriptor was made
    // non-blocking: a blocking read would hold up the run loop between two lines. The callback
    // keeps the this pointer, so the watch has to be removed before the object goes.
    reading_ = loop.watchReadable(out_, [this] { readAvailable(); });
    EXPECT_TRUE(loop.watchChild(pid_, [this](int status) { waitStatus_ = status; }));
  }

  ~RunningKtprefs() {
    if (pid_ > 0 && !waitStatus_) {
      ::kill(pid_, SIGKILL);
      kt::test::waitUntil([&] { return waitStatus_.has_value(); });
    }
    reading_.reset();
    if (out_ >= 0) {
      ::close(out_);
    }
  }
  RunningKtprefs(const RunningKtprefs&) = delete;
  RunningKtprefs& operator=(const RunningKtprefs&) = delete;

  // The condition changes through callbacks of the run loop, so the wait depends on that loop
  // being run. A line counts once its newline has arrived.
  bool waitForLines(std::size_t count) {
    return kt::test::waitUntil([&] { return lines().size() >= count; });
  }
  // The wait status, once it has exited.
  std::optional<int> waitForExit() {
    // The result of the wait is not needed: if the child is still running afterwards, the optional
    // is empty, and the callers test for that before they use the status.
    kt::test::waitUntil([&] { return waitStatus_.has_value(); });
    return waitStatus_;
  }
  void signal(int signalNumber) const { ::kill(pid_, signalNumber); }

  // Splits the text at the newlines and leaves out an unfinished rest: with {} and a newline
  // followed by nu, the result is the one line {}. The search begins at start, which moves behind
  // the newline just found.
  std::vector<std::string> lines() const {
    std::vector<std::string> complete;
    std::size_t start = 0;
    for (std::size_t end; (end = out_text_.find('\n', start)) != std::string::npos; start = end + 1) {
      complete.push_back(out_text_.substr(start, end - start));
    }
    return complete;
  }
  std::string errors() const { return kt::test::readFile(errors_ / "err"); }

 private:
  void readAvailable() {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(out_, chunk, sizeof chunk)) > 0) {
      out_text_.append(chunk, static_cast<std::size_t>(n));
    }
    // At the end of the output the descriptor stays readable: stop watching it.
    if (n == 0) {
      reading_.reset();
    }
  }

  kt::test::TempDir errors_;
  pid_t pid_ = -1;
  int out_ = -1;
  kt::Registration reading_;
  // Empty while the child runs; afterwards a raw wait status, to be taken apart with WIFEXITED and
  // its kin.
  std::optional<int> waitStatus_;
  std::string out_text_;
};

// False too for a child that is still running or was killed. WEXITSTATUS has a meaning after a
// normal exit alone, so WIFEXITED is asked first.
bool exitedWithZero(const std::optional<int>& waitStatus) {
  return waitStatus && WIFEXITED(*waitStatus) && WEXITSTATUS(*waitStatus) == 0;
}

// Each line is the dictionary as it stands after binding and after each replacement, in order;
// the next replacement waits for the line before it, so no two are merged into one.
TEST(Ktprefs, WatchPrintsTheDictionaryAtBindingAndAfterEachReplacement) {
  ScopedTempHome home;
  makePreferencesFolder(home);
  const std::string path = home.preferencesPath("Alpha");
  writeWithPython("{'HideStatusMenu': False, 'Other': 'kept'}", "FMT_BINARY", path);

  // With --count 3 the process ends on its own after the third line, so the test needs no signal
  // to stop it.
  RunningKtprefs watch({"watch", "Alpha", "--count", "3"});
  // The first replacement has to wait until watch has bound the file; made earlier, it would
  // simply become the starting state, and a line would be missing.
  ASSERT_TRUE(watch.waitForLines(1)) << watch.errors();
  replaceWithPython("{'HideStatusMenu': True, 'Other': 'kept'}", path);
  ASSERT_TRUE(watch.waitForLines(2)) << watch.errors();
  replaceWithPython("{'List': [1, 'two', {'three': 3.5}], 'Blob': b'\\x00\\xff'}", path);
  ASSERT_TRUE(watch.waitForLines(3)) << watch.errors();

  EXPECT_TRUE(exitedWithZero(watch.waitForExit())) << watch.errors();
  // A line is the whole dictionary and not the difference: the third no longer has the keys of the
  // second.
  EXPECT_EQ(watch.lines(), (std::vector<std::string>{
                               R"({"HideStatusMenu":false,"Other":"kept"})",
                               R"({"HideStatusMenu":true,"Other":"kept"})",
                               R"({"Blob":"AP8=","List":[1,"two",{"three":3.5}]})",
                           }));
  EXPECT_TRUE(watch.errors().empty()) << watch.errors();
}

// Binding as the pane does: a missing file is created; one that is no dictionary prints null.
TEST(Ktprefs, WatchEndsAtItsTimeoutWithStatusZero) {
  {
    SCOPED_TRACE("no file");
    ScopedTempHome home;
    auto r = ktprefs({"watch", "--timeout", "0.2", "Alpha"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{}\n");
    EXPECT_TRUE(r.err.empty()) << r.err;
    // Unlike read, watch leaves a file behind for a brand that had none.
    expectPython("assert plistlib.load(open(sys.argv[1], 'rb')) == {}\n", home.preferencesPath("Alpha"));
  }
  {
    SCOPED_TRACE("not a dictionary");
    ScopedTempHome home;
    prepare(home, Setup::TextFile);
    auto r = ktprefs({"watch", "Alpha", "--timeout", "0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    // Printing null is the whole reaction to a file that holds no dictionary: its bytes have to
    // stay, as it may be somebody's damaged preferences.
    EXPECT_EQ(kt::test::readFile(home.preferencesPath("Alpha")), "Other = kept\n");
  }
}

TEST(Ktprefs, WatchEndsOnATerminationSignalWithStatusZero) {
  for (int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signalNumber));
    ScopedTempHome home;
    RunningKtprefs watch({"watch", "Alpha"});
    // The first line shows that the process is up and has bound the file; a signal sent right
    // after the start could arrive before it is ready to handle one.
    ASSERT_TRUE(watch.waitForLines(1)) << watch.errors();
    watch.signal(signalNumber);
    auto status = watch.waitForExit();
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_TRUE(exitedWithZero(status)) << (WIFSIGNALED(*status) ? "killed by the signal" : watch.errors());
    EXPECT_EQ(watch.lines(), std::vector<std::string>{"{}"});
  }
}

}  // namespace

namespace {

// ---- key paths, whole brands, other files ----

// Each change goes through a key path; the file ends as python3 reads it below.
TEST(Ktprefs, KeyPathsReachIntoNestedDictionariesAndArrays) {
  ScopedTempHome home;
  makePreferencesFolder(home);
  const std::string path = home.preferencesPath("Alpha");
  // The backslashes pass through two languages: the four in this source are two in the Python
  // text, and the key in the file has one.
  writeWithPython("{'a': {'b': 1}, 'list': [1, 2], 'k:colon': 'c', 'back\\\\slash': 'd'}", "FMT_BINARY",
                  path);
  // The steps build on each other and depend on their order. The list goes from [1, 2] to [1, 2,
  // 3], then ['one', 2, 3], then ['one', 2, 3, 4], and deleting index 1 leaves ['one', 3, 4]. In a
  // key path a backslash takes the special meaning from a following colon or backslash, so
  // k\:colon names one key.
  const std::pair<std::vector<std::string>, std::string> kSteps[] = {
      {{"read", "Alpha", "a:b"}, "1\n"},
      {{"read", "Alpha", "list:1"}, "2\n"},
      {{"read", "Alpha", "k\\:colon"}, "c\n"},
      {{"read", "Alpha", "back\\\\slash"}, "d\n"},
      {{"read-type", "Alpha", "list"}, "array\n"},
      {{"write", "Alpha", "a:c:d", "--int", "3"}, ""},         // makes the dictionary c on the way
      {{"write", "Alpha", "list:2", "--int", "3"}, ""},        // one past the end appends
      {{"write", "Alpha", "list:0", "--string", "one"}, ""},   // an element replaced
      {{"write", "Alpha", "list", "--array-add", "[4]"}, ""},  // JSON elements added at the end
      {{"write", "Alpha", "a", "--dict-add", "x", "y"}, ""},   // a member added beside the others
      {{"write", "Alpha", "new\\:key", "v"}, ""},              // a key holding the separator
      {{"delete", "Alpha", "list:1"}, ""},                     // the later elements move up
      {{"delete", "Alpha", "back\\\\slash"}, ""},
  };
  for (const auto& [args, out] : kSteps) {
    SCOPED_TRACE(args[0] + " " + args[2]);
    auto r = ktprefs(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, out);
  }
  expectPython(
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "want = {'a': {'b': 1, 'c': {'d': 3}, 'x': 'y'}, 'list': ['one', 3, 4], 'k:colon': 'c', 'new:key': "
      "'v'}\n"
      "assert d == want, d\n",
      path);
}

// Writing what is there already writes nothing; clearing a brand without a file makes none.
TEST(Ktprefs, ChangesThatChangeNothingWriteNothing) {
  ScopedTempHome home;
  // Clearing a brand that has no file is a success, unlike deleting a single missing key, which
  // kErrors expects to give status 1.
  ASSERT_EQ(ktprefs({"delete", "Alpha"}).exitCode, 0);
  EXPECT_TRUE(kt::test::listFolder(home.home()).empty());
  ASSERT_EQ(ktprefs({"write", "Alpha", "Key", "--int", "1"}).exitCode, 0);
  // The content would be the same after a needless save, so the identity of the file is compared
  // and not its text.
  const auto before = kt::test::identityOf(home.preferencesPath("Alpha"));
  ASSERT_EQ(ktprefs({"write", "Alpha", "Key", "--int", "1"}).exitCode, 0);
  EXPECT_EQ(kt::test::identityOf(home.preferencesPath("Alpha")), before);

  // Clearing keeps a file, holding an empty dictionary, for the followers.
  ASSERT_EQ(ktprefs({"delete", "Alpha"}).exitCode, 0);
  expectPython("assert plistlib.load(open(sys.argv[1], 'rb')) == {}\n", home.preferencesPath("Alpha"));
  EXPECT_EQ(kt::test::listFolder(preferencesFolder(home)),
            std::vector<std::string>{"com.keltorn.Morvanta.Alpha.plist"});
}

// Each move through key paths, on one file; python3 reads the end of it below.
TEST(Ktprefs, RenameMovesOneValueAndKeepsEveryOther) {
  ScopedTempHome home;
  makePreferencesFolder(home);
  const std::string path = home.preferencesPath("Alpha");
  writeWithPython(
      "{'Name': 'pen', 'Window': {'Frame': [10, 20], 'Open': True}, 'List': ['a', {'k': 1}, 'c']}",
      "FMT_BINARY", path);
  const std::vector<std::string> kMoves[] = {
      {"Name", "Label"},                     // a key renamed where it is
      {"Window:Open", "Open"},               // out of a dictionary
      {"Window:Frame:0", "Window:Frame:2"},  // to the end of its own array
      {"Label", "Window:Sub:Label"},         // into a dictionary made on the way
      {"List:0", "First"},                   // out of an array, whose later elements move up
  };
  for (const auto& move : kMoves) {
    SCOPED_TRACE(move[0] + " -> " + move[1]);
    auto r = ktprefs({"rename", "Alpha", move[0], move[1]});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.empty() && r.err.empty()) << r.out << r.err;
  }
  expectPython(
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "want = {'Window': {'Frame': [20, 10], 'Sub': {'Label': 'pen'}}, 'Open': True, 'List': [{'k': 1}, 'c'],"
      " 'First': 'a'}\n"
      "assert d == want, d\n",
      path);

  // A dictionary moved into itself would be lost: refused, and the file is left byte for byte.
  const std::string before = kt::test::readFile(path);
  auto inside = ktprefs({"rename", "Alpha", "Window", "Window:Sub:Window"});
  EXPECT_EQ(inside.exitCode, 2);
  EXPECT_NE(inside.err.find("lies inside 'Window'"), std::string::npos) << inside.err;
  // "00" names the same element as "0".
  auto sameElement = ktprefs({"rename", "Alpha", "List:0", "List:00:x"});
  EXPECT_EQ(sameElement.exitCode, 2);
  EXPECT_NE(sameElement.err.find("lies inside 'List:0'"), std::string::npos) << sameElement.err;
  EXPECT_EQ(kt::test::readFile(path), before);
}

// A merge sets what the file holds, at every level of its dictionaries, and keeps the rest; a
// plain import still replaces the whole dictionary.
TEST(Ktprefs, ImportMergeSetsTheFilesKeysAndKeepsTheRest) {
  ScopedTempHome home;
  makePreferencesFolder(home);
  const std::string path = home.preferencesPath("Alpha");
  writeWithPython("{'Keep': 1, 'Window': {'Frame': [1, 2], 'Open': False}, 'List': [1, 2]}", "FMT_BINARY",
                  path);
  const std::string input = R"({"Window": {"Open": true, "Size": 3}, "List": [3], "New": "x"})";
  auto merged = kt::test::runProcess({KT_KTPREFS_PATH, "import", "--merge", "Alpha"}, {}, input);
  ASSERT_EQ(merged.exitCode, 0) << merged.err;
  expectPython(
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "want = {'Keep': 1, 'Window': {'Frame': [1, 2], 'Open': True, 'Size': 3}, 'List': [3], 'New': 'x'}\n"
      "assert d == want, d\n",
      path);
  // What the file holds already writes nothing.
  const auto identity = kt::test::identityOf(path);
  ASSERT_EQ(kt::test::runProcess({KT_KTPREFS_PATH, "import", "--merge", "Alpha"}, {}, input).exitCode, 0);
  EXPECT_EQ(kt::test::identityOf(path), identity);

  // Into a brand without a file: the file is made holding what was merged.
  ASSERT_EQ(kt::test::runProcess({KT_KTPREFS_PATH, "import", "--merge", "Beta"}, {}, input).exitCode, 0);
  expectPython(
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "assert d == {'Window': {'Open': True, 'Size': 3}, 'List': [3], 'New': 'x'}, d\n",
      home.preferencesPath("Beta"));

  auto replaced = kt::test::runProcess({KT_KTPREFS_PATH, "import", "Alpha"}, {}, R"({"Only": 1})");
  ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
  expectPython("assert plistlib.load(open(sys.argv[1], 'rb')) == {'Only': 1}\n", path);
}

TEST(Ktprefs, ListNamesTheBrandsThatHaveAFile) {
  ScopedTempHome home;
  auto none = ktprefs({"list"});
  EXPECT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(none.out, "");
  // Written out of order; the list has to come out sorted by byte value, where capitals precede
  // small letters, so Zeta stands before with.dots. The dot in the last name must not be taken for
  // the end of the brand.
  for (const char* brand : {"Zeta", "Alpha", "with.dots"}) {
    ASSERT_EQ(ktprefs({"write", brand, "Key", "v"}).exitCode, 0);
  }
  // Not brands: another program's file, a writer's leftover temporary file, a folder.
  kt::test::writeFile(preferencesFolder(home) + "/com.other.plist", "x");
  kt::test::writeFile(preferencesFolder(home) + "/.com.keltorn.Morvanta.Alpha.plist.Ab12Cd", "x");
  // This name fits the pattern in full, so the kind of the entry has to rule it out.
  std::filesystem::create_directory(preferencesFolder(home) + "/com.keltorn.Morvanta.Folder.plist");
  auto r = ktprefs({"list"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Alpha\nZeta\nwith.dots\n");
}

// Names and keys come from files and folders anyone may have written: what is printed for a
// person never hands the terminal a control character (an escape sequence, a newline that
// forges a line), while what a program reads stays byte for byte.
TEST(Ktprefs, NamesAndKeysShownToAPersonAreEscapedAndMachineOutputStaysExact) {
  ScopedTempHome home;
  makePreferencesFolder(home);
  for (const char* brand : {"esc\x1b]0;title\x07", "two\nlines", "c1\xc2\x9b", "caf\xc3\xa9"}) {
    kt::test::writeFile(home.preferencesPath(brand), "<plist><dict/></plist>");
  }
  const std::string file = home.home() + "/odd.plist";
  auto written = kt::test::runPython(
      "import plistlib, sys\n"
      "d = {'k\\x1b[2J': 'v\\x1b[31m', 'c1\\x9b': 'caf\\u00e9', 'plain': 'two\\nlines'}\n"
      "plistlib.dump(d, open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)\n",
      {file});
  ASSERT_EQ(written.exitCode, 0) << written.err;

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;          // exactly, when it is no message
    std::string errContains;  // "" for no message
  };
  const Case kCases[] = {
      {{"list"}, 0, "c1\\xc2\\x9b\ncaf\xc3\xa9\nesc\\x1b]0;title\\x07\ntwo\\nlines\n", ""},
      {{"read", "--format", "text", "--file", file},
       0,
       "{\n  \"c1\\xc2\\x9b\" => \"caf\xc3\xa9\"\n  \"k\\x1b[2J\" => \"v\\x1b[31m\"\n"
       "  \"plain\" => \"two\\nlines\"\n}\n",
       ""},
      {{"read", "--format", "text", "--file", file, "k\x1b[2J"}, 0, "\"v\\x1b[31m\"\n", ""},
      {{"read", "--format", "text", "--file", file, "c1\xc2\x9b"}, 0, "caf\xc3\xa9\n", ""},
      // Piped, a value is the program's to read: as it is.
      {{"read", "--file", file, "k\x1b[2J"}, 0, "v\x1b[31m\n", ""},
      {{"read", "--file", file, "plain"}, 0, "two\nlines\n", ""},
      {{"read", "--json", "--file", file, "k\x1b[2J"}, 0, "\"v\\u001b[31m\"\n", ""},
      {{"read", "--file", file, "gone\x1b[2J"}, 1, "", "no key 'gone\\x1b[2J'"},
      {{"read-type", "--file", file, "plain:x\ny"}, 1, "", "'plain' is a string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto r = ktprefs(c.args);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    if (c.errContains.empty()) {
      EXPECT_EQ(r.out, c.out);
      EXPECT_TRUE(r.err.empty()) << r.err;
    } else {
      expectOneErrorLine(r);
      EXPECT_NE(r.err.find(c.errContains), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    }
  }
  // keys on a terminal shows keys as list shows names; piped, they are the file's bytes.
  auto onTerminal = kt::test::runPython(
      "import os, pty, sys\n"
      "pid, fd = pty.fork()\n"
      "if pid == 0:\n"
      "    os.execv(sys.argv[1], sys.argv[1:])\n"
      "out = b''\n"
      "while True:\n"
      "    try:\n"
      "        chunk = os.read(fd, 4096)\n"
      "    except OSError:\n"
      "        break\n"
      "    if not chunk:\n"
      "        break\n"
      "    out += chunk\n"
      "_, status = os.waitpid(pid, 0)\n"
      "sys.stdout.buffer.write(out.replace(b'\\r\\n', b'\\n'))\n"
      "sys.exit(os.waitstatus_to_exitcode(status))\n",
      {KT_KTPREFS_PATH, "keys", "--file", file});
  EXPECT_EQ(onTerminal.exitCode, 0) << onTerminal.err;
  EXPECT_EQ(onTerminal.out, "c1\\xc2\\x9b\nk\\x1b[2J\nplain\n");
  auto piped = ktprefs({"keys", "--file", file});
  EXPECT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.out, "c1\xc2\x9b\nk\x1b[2J\nplain\n");

  // A brand typed with a control character is named in the note that it has no file.
  auto missing = ktprefs({"read", "--json", "new\x1b[2J"});
  EXPECT_EQ(missing.exitCode, 0) << missing.err;
  EXPECT_NE(missing.err.find("'new\\x1b[2J'"), std::string::npos) << missing.err;
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
}

// Every format out and back in: export writes what plistlib reads, import takes each format.
TEST(Ktprefs, ExportAndImportEveryFormat) {
  ScopedTempHome home;
  makePreferencesFolder(home);
  const std::string path = home.preferencesPath("Alpha");
  writeWithPython(kEveryKind, "FMT_BINARY", path);
  for (const char* format : {"xml", "binary", "json"}) {
    SCOPED_TRACE(format);
    const std::string exported = home.home() + "/exported." + format;
    auto out = ktprefs({"export", "Alpha", "--format", format, exported});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    // plistlib cannot load JSON, so for that format the import below is the whole check: a date or
    // data that came back as a string would fail there.
    if (std::string(format) != "json") {
      expectPython(std::string("d = plistlib.load(open(sys.argv[1], 'rb'))\n") +
                       "assert open(sys.argv[1], 'rb').read().startswith(b'" +
                       (std::string(format) == "xml" ? "<?xml" : "bplist") +
                       "')\n"
                       "want = " +
                       kEveryKind +
                       "\n"
                       "assert math.isnan(d.pop('NotANumber')); want.pop('NotANumber')\n"
                       "assert d == want, d\n",
                   exported);
    }
    auto in = ktprefs({"import", "Beta", exported});
    ASSERT_EQ(in.exitCode, 0) << in.err;
    expectPython(std::string("d = plistlib.load(open(sys.argv[1], 'rb'))\n") + "want = " + kEveryKind +
                     "\n"
                     "assert math.isnan(d.pop('NotANumber')); want.pop('NotANumber')\n"
                     "assert d == want, d\n",
                 home.preferencesPath("Beta"));
    // Beta is emptied before the next format; otherwise an import that did nothing could pass on
    // the values of the one before.
    ASSERT_EQ(ktprefs({"delete", "Beta"}).exitCode, 0);
  }
}

// Whatever is imported that is no dictionary, the file stays byte for byte.
TEST(Ktprefs, ImportOfANonDictionaryIsRefusedWithStatusThree) {
  ScopedTempHome home;
  ASSERT_EQ(ktprefs({"write", "Alpha", "Key", "v"}).exitCode, 0);
  const std::string before = kt::test::readFile(home.preferencesPath("Alpha"));
  // The rows differ in how far they get: valid JSON whose top is no dictionary, JSON broken by a
  // trailing comma, plain text, an XML property list with an array on top, the signature of a
  // binary one with garbage behind it, and nothing at all.
  const std::string kInputs[] = {
      "[1, 2]",          "42",
      "\"text\"",        "{\"a\": 1,}",
      "not anything",    "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
      "bplist00garbage", "",
  };
  for (const std::string& input : kInputs) {
    SCOPED_TRACE(input);
    auto r = kt::test::runProcess({KT_KTPREFS_PATH, "import", "Alpha"}, {}, input);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    expectOneErrorLine(r);
    EXPECT_EQ(kt::test::readFile(home.preferencesPath("Alpha")), before);
  }
}

// Only a regular file is replaced: as root, exporting to /dev/null once put a regular file in
// its place. A device and a FIFO take the bytes as a shell's '>' would give them; a folder is
// refused.
TEST(Ktprefs, OutputsThatAreNoRegularFileAreWrittenIntoAndAFolderIsRefused) {
  ScopedTempHome home;
  ASSERT_EQ(ktprefs({"write", "Tablet", "Key", "v"}).exitCode, 0);
  const std::string source = home.preferencesPath("Tablet");
  // As root, a null device of the test's own, so that a fault replaces nothing of the system's.
  std::string device = "/dev/null";
  if (::geteuid() == 0) {
    device = home.home() + "/null";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
  }
  const std::string fifo = home.home() + "/fifo.plist";  // named as a property list: still a stream
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for reading and writing, so the writer never waits and the bytes stay in the pipe.
  kt::FileDescriptor pipe(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(pipe);
  const std::string folder = home.home() + "/folder";
  std::filesystem::create_directory(folder);

  const std::vector<std::string> kToStreams[] = {
      {"export", "Tablet", "--format", "json", device},
      {"convert", "--to", "json", source, device},
      {"export", "Tablet", "--format", "json", fifo},
      {"convert", "--to", "json", source, fifo},
  };
  for (const auto& args : kToStreams) {
    SCOPED_TRACE(args[0] + " " + args.back());
    auto r = ktprefs(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(args.back().c_str(), &st), 0);
    EXPECT_TRUE(args.back() == fifo ? S_ISFIFO(st.st_mode) : S_ISCHR(st.st_mode)) << std::oct << st.st_mode;
    if (args.back() == fifo) {
      char buffer[4096];
      const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
      EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "{\n  \"Key\": \"v\"\n}\n");
    }
  }
  EXPECT_EQ(kt::test::listFolder(home.home() + "/Library/Preferences"),
            std::vector<std::string>{"com.keltorn.Morvanta.Tablet.plist"});

  for (const auto& args : std::vector<std::vector<std::string>>{{"export", "Tablet", folder},
                                                                {"convert", "--to", "xml", source, folder}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    auto r = ktprefs(args);
    EXPECT_EQ(r.exitCode, 4);
    expectOneErrorLine(r);
    EXPECT_NE(r.err.find(folder + ": it is a folder"), std::string::npos) << r.err;
    EXPECT_TRUE(kt::test::listFolder(folder).empty());
  }

  // Standard output redirected to a file: the file is written where the shell left it open,
  // not replaced by a new one.
  const std::string log = home.home() + "/log";
  kt::test::writeFile(log, "before\n");
  const auto identity = kt::test::identityOf(log);
  auto r = kt::test::runProcess(
      {"/bin/bash", "-c", "\"$0\" export Tablet --format json /dev/stdout >> \"$1\"", KT_KTPREFS_PATH, log});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(kt::test::readFile(log), "before\n{\n  \"Key\": \"v\"\n}\n");
  EXPECT_EQ(kt::test::identityOf(log), identity);
}

// convert reads its input whole before it takes the writers' lock: a standard input that is
// slow to come held up every other writer of the output's folder for as long.
TEST(Ktprefs, ConvertHoldsNoWriterUpWhileItsInputIsSlowToCome) {
  ScopedTempHome home;
  const std::string fifo = home.home() + "/input";
  const std::string output = home.home() + "/out.plist";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  kt::test::BackgroundProcess convert(
      {"/bin/bash", "-c", "exec \"$0\" convert --to xml - \"$2\" < \"$1\"", KT_KTPREFS_PATH, fifo, output});
  kt::FileDescriptor input;
  ASSERT_TRUE(kt::test::waitUntil([&] {
    input.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return input.isValid();
  }));
  // Blocked in read(2) of its standard input, as /proc/PID/syscall shows it.
  ASSERT_TRUE(kt::test::waitUntil([&] {
    return kt::test::readFile("/proc/" + std::to_string(convert.pid()) + "/syscall").starts_with("0 0x0 ");
  }));
  {
    LockWait noWait;
    noWait.limit = std::chrono::milliseconds(0);
    auto lock = WritersLock::acquire(output, noWait);
    EXPECT_TRUE(lock) << lock.error().message;
  }
  const std::string document = "{\"Key\": 1}";
  ASSERT_EQ(::write(input.get(), document.data(), document.size()), static_cast<ssize_t>(document.size()));
  input.reset();
  auto r = convert.wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  expectPython("assert plistlib.load(open(sys.argv[1], 'rb')) == {'Key': 1}\n", output);
}

// A value XML cannot carry is the input's fault: said as an import's, with its key and what it
// holds, before the lock is taken or the file looked at; the file stays as it was.
TEST(Ktprefs, ImportOfAValueWithNoXmlFormNamesTheInputAndItsKey) {
  ScopedTempHome home;
  ASSERT_EQ(ktprefs({"write", "Alpha", "Key", "v"}).exitCode, 0);
  const std::string before = kt::test::readFile(home.preferencesPath("Alpha"));
  struct Input {
    std::string json;
    std::string key;
    std::string what;
  };
  const Input kInputs[] = {
      {R"({"Odd": "x\ufffey"})", "\"Odd\"", "U+FFFE"},
      {R"({"List": ["\uffff"]})", "\"List/[0]\"", "U+FFFF"},
      {R"({"Bell": "ring\u0007"})", "\"Bell\"", "U+0007"},
  };
  for (const auto& [input, key, what] : kInputs) {
    SCOPED_TRACE(input);
    for (const char* brand : {"Alpha", "New"}) {
      auto r = kt::test::runProcess({KT_KTPREFS_PATH, "import", brand, "-"}, {}, input);
      EXPECT_EQ(r.exitCode, 3) << r.err;
      expectOneErrorLine(r);
      EXPECT_EQ(r.err.rfind("ktprefs: cannot import -: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(key), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(what), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(kt::test::readFile(home.preferencesPath("Alpha")), before);
  EXPECT_FALSE(kt::test::exists(home.preferencesPath("New")));
}

// --file works on any property list through the same writer; convert rewrites one whole.
TEST(Ktprefs, FileAndConvertWorkOnAnyPropertyList) {
  ScopedTempHome home;
  const std::string file = home.home() + "/other.plist";
  writeWithPython("{'Kept': [1, b'\\x00'], 'When': datetime.datetime(2020, 1, 1)}", "FMT_BINARY", file);
  ASSERT_EQ(ktprefs({"write", "--file", file, "Added", "--int", "7"}).exitCode, 0);
  auto read = ktprefs({"read", "-f", file, "Added"});
  EXPECT_EQ(read.out, "7\n") << read.err;

  // One path is both source and target, so the file is rewritten in place; the form with two paths
  // below leaves the source alone.
  ASSERT_EQ(ktprefs({"convert", "--to", "binary", file}).exitCode, 0);
  expectPython(
      "data = open(sys.argv[1], 'rb').read()\n"
      "assert data.startswith(b'bplist'), data[:10]\n"
      "assert plistlib.loads(data) == {'Kept': [1, b'\\x00'], 'When': datetime.datetime(2020, 1, 1), "
      "'Added': 7}\n",
      file);
  auto json = ktprefs({"convert", "--to=json", file, "-"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // The date is wrapped in a tag, since a plain string would come back as a string. This is what
  // lets the way back to XML below give the same types.
  EXPECT_NE(json.out.find(R"("$date": "2020-01-01T00:00:00Z")"), std::string::npos) << json.out;
  // JSON back to XML gives every value as it was.
  kt::test::writeFile(home.home() + "/other.json", json.out);
  ASSERT_EQ(
      ktprefs({"convert", "--to", "xml", home.home() + "/other.json", home.home() + "/back.plist"}).exitCode,
      0);
  expectPython(
      "assert plistlib.load(open(sys.argv[1], 'rb')) == {'Kept': [1, b'\\x00'], 'When': "
      "datetime.datetime(2020, 1, 1), 'Added': 7}\n",
      home.home() + "/back.plist");

  // JSON goes onto JSON, never onto a property list, whatever its name.
  EXPECT_EQ(ktprefs({"convert", "--to", "json", file, home.home() + "/other.json"}).exitCode, 0);
  // The ending .bin says nothing about a property list, so the refusal below has to come from
  // looking into the file.
  const std::string binary = home.home() + "/other.bin";
  ASSERT_EQ(ktprefs({"convert", "--to", "binary", file, binary}).exitCode, 0);
  const std::string binaryBytes = kt::test::readFile(binary);
  auto onto = ktprefs({"convert", "--to", "json", home.home() + "/other.json", binary});
  EXPECT_EQ(onto.exitCode, 2);
  EXPECT_NE(onto.err.find("is a property list"), std::string::npos) << onto.err;
  EXPECT_EQ(kt::test::readFile(binary), binaryBytes);

  // What libplist's binary form cannot hold is refused, naming the key, and the file is kept.
  ASSERT_EQ(ktprefs({"write", "--file", file, "Big", "--int", "18446744073709551615"}).exitCode, 0);
  // Taken after Big was stored: the XML form can hold 2^64 - 1, so that write succeeds, and the
  // failed conversion must leave this state.
  const std::string before = kt::test::readFile(file);
  auto big = ktprefs({"convert", "--to", "binary", file});
  EXPECT_EQ(big.exitCode, 4);
  EXPECT_NE(big.err.find("'Big'"), std::string::npos) << big.err;
  EXPECT_EQ(kt::test::readFile(file), before);
}

// One value XML cannot carry as it is, in a file another program wrote: every read shows it
// (status 0), XML shows it as a save would write it, or not at all, naming the key.
struct OddValue {
  const char* name;
  const char* python;  // the file's bytes, as kt::test::makeFileWithPython takes them
  const char* text;    // how --format text shows the value
  const char* json;    // how --format json shows it
  const char* xml;     // the <date> XML gives it, or nothing when XML has no form for it
};

const OddValue kOddValues[] = {
    {"control character", "data = plistlib.dumps({'v': 'ring\\x07'}, fmt=plistlib.FMT_BINARY)",
     R"("ring\x07")", R"("ring\u0007")", nullptr},
    {"NUL", "data = plistlib.dumps({'v': 'a\\0b'}, fmt=plistlib.FMT_BINARY)", R"("a\x00b")", R"("a\u0000b")",
     nullptr},
    {"unpaired surrogate", "data = one(utf16_string([0x41, 0xD800, 0x42]))", R"("A\xed\xa0\x80B")",
     R"("A\ud800B")", nullptr},
    {"U+FFFE", "data = plistlib.dumps({'v': '\\ufffe'}, fmt=plistlib.FMT_BINARY)", "\"\xEF\xBF\xBE\"",
     "\"\xEF\xBF\xBE\"", nullptr},
    {"invalid UTF-8",
     "data = xml('<dict><key>v</key><string>@</string></dict>').encode().replace(b'@', b'\\xff')",
     R"("\xff")", "\"\xEF\xBF\xBD\"", nullptr},
    {"NaN date", "data = one(b'\\x33' + struct.pack('>d', math.nan))", "NaN", R"("NaN")", nullptr},
    {"microseconds",
     "import datetime\n"
     "data = plistlib.dumps({'v': datetime.datetime(2020, 5, 17, 12, 30, 45, 123456)}, "
     "fmt=plistlib.FMT_BINARY)",
     "2020-05-17 12:30:45.123456 +0000", R"("2020-05-17T12:30:45.123456Z")", "2020-05-17T12:30:45Z"},
    {"half a second before 2001", "data = one(b'\\x33' + struct.pack('>d', -0.5))",
     "2000-12-31 23:59:59.5 +0000", R"("2000-12-31T23:59:59.5Z")", "2000-12-31T23:59:59Z"},
    {"distant past", "data = one(b'\\x33' + struct.pack('>d', -63114076800))", "0000-12-30 00:00:00 +0000",
     R"("0000-12-30T00:00:00Z")", "0001-01-01T00:00:00Z"},
    {"past 9999", "data = one(b'\\x33' + struct.pack('>d', 1e12))", "+33689-09-27 01:46:40 +0000",
     R"("+33689-09-27T01:46:40Z")", "9999-12-31T23:59:59Z"},
};

TEST(Ktprefs, ValuesXmlCannotCarryAreReadAndShownAsTheSaveWouldWriteThem) {
  for (const OddValue& c : kOddValues) {
    SCOPED_TRACE(c.name);
    ScopedTempHome home;
    const std::string file = home.home() + "/odd.plist";
    ASSERT_NO_FATAL_FAILURE(kt::test::makeFileWithPython(c.python, file));
    const std::string before = kt::test::readFile(file);

    auto text = ktprefs({"read", "--file", file, "--format", "text"});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out, "{\n  \"v\" => " + std::string(c.text) + "\n}\n");
    auto json = ktprefs({"read", "--file", file, "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.out, "{\n  \"v\": " + std::string(c.json) + "\n}\n");
    EXPECT_EQ(ktprefs({"read", "--file", file, "v"}).exitCode, 0);

    auto xml = ktprefs({"read", "--file", file});
    if (c.xml) {
      EXPECT_EQ(xml.exitCode, 0) << xml.err;
      EXPECT_NE(xml.out.find("<date>" + std::string(c.xml) + "</date>"), std::string::npos) << xml.out;
    } else {
      EXPECT_EQ(xml.exitCode, 3);
      expectOneErrorLine(xml);
      EXPECT_NE(xml.err.find("the value at \"v\" cannot be written as XML"), std::string::npos) << xml.err;
    }
    EXPECT_EQ(kt::test::readFile(file), before);
  }
}

// A save of another key floors the date with a fraction, as XML writes it, and changes nothing
// else; binary keeps the fraction exactly.
TEST(Ktprefs, WriteIntoAFileWithAFractionalDateFloorsOnlyThatDate) {
  ScopedTempHome home;
  makePreferencesFolder(home);
  const std::string path = home.preferencesPath("Alpha");
  const std::string kDictionary =
      "{'When': datetime.datetime(2020, 5, 17, 12, 30, 45, 123456), 'Whole': datetime.datetime(1999, 1, 2, "
      "3, "
      "4, 5), 'Before': datetime.datetime(2000, 12, 31, 23, 59, 59, 500000), 'Text': 'caf\\u00e9'}";
  writeWithPython(kDictionary, "FMT_BINARY", path);

  const std::string binary = home.home() + "/exact.bplist";
  ASSERT_EQ(ktprefs({"convert", "--to", "binary", path, binary}).exitCode, 0);
  expectPython(
      "data = open(sys.argv[1], 'rb').read()\n"
      "d = " +
          kDictionary +
          "\n"
          "assert plistlib.loads(data) == d, plistlib.loads(data)\n"
          "epoch = datetime.datetime(2001, 1, 1)\n"
          "import struct\n"
          "for k in ('When', 'Before'):\n"
          "    assert b'\\x33' + struct.pack('>d', (d[k] - epoch).total_seconds()) in data, k\n",
      binary);

  auto write = ktprefs({"write", "Alpha", "Added", "--int", "7"});
  ASSERT_EQ(write.exitCode, 0) << write.err;
  expectPython(
      "data = open(sys.argv[1], 'rb').read()\n"
      "assert data.startswith(b'<?xml'), data[:10]\n"
      "assert plistlib.loads(data) == {'When': datetime.datetime(2020, 5, 17, 12, 30, 45), 'Whole': "
      "datetime.datetime(1999, 1, 2, 3, 4, 5), 'Before': datetime.datetime(2000, 12, 31, 23, 59, 59), "
      "'Text': 'caf\\u00e9', 'Added': 7}, plistlib.loads(data)\n",
      path);
}

struct SuggestionCase {
  std::vector<std::string> args;
  // The quotes belong to it: they keep '--json' from matching a longer name that starts the same
  // way.
  std::string suggested;
};

// The word domains has no likeness to list; it is answered by meaning and not by spelling. A
// single dash, as in -array-ad, is answered with the two-dash form.
const SuggestionCase kSuggestions[] = {
    {{"wirte", "Alpha", "Key", "v"}, "'write'"},
    {{"raed", "Alpha"}, "'read'"},
    {{"domains"}, "'list'"},
    {{"read", "--jsn", "Alpha"}, "'--json'"},
    {{"write", "--boool", "Alpha", "Key", "1"}, "'--bool'"},
    {{"write", "-array-ad", "Alpha", "Key", "1"}, "'--array-add'"},
    {{"export", "--fromat", "json", "Alpha"}, "'--format'"},
};

TEST(Ktprefs, AMistypedCommandOrOptionGetsTheNearestOne) {
  ScopedTempHome home;
  for (const SuggestionCase& c : kSuggestions) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto r = ktprefs(c.args);
    EXPECT_EQ(r.exitCode, 2);
    expectOneErrorLine(r);
    EXPECT_NE(r.err.find("did you mean " + c.suggested), std::string::npos) << r.err;
  }
  EXPECT_TRUE(kt::test::listFolder(home.home()).empty());
}

// The whole dictionary on a terminal is a tree with each type visible; piped it stays XML.
TEST(Ktprefs, ReadFormats) {
  ScopedTempHome home;
  makePreferencesFolder(home);
  writeWithPython(
      "{'S': 'x', 'I': 1, 'R': 1.0, 'B': True, 'D': b'\\x00\\xff', 'T': datetime.datetime(2020, 1, 2, 3, "
      "4, 5), 'L': [{}]}",
      "FMT_XML", home.preferencesPath("Alpha"));
  auto text = ktprefs({"read", "Alpha", "--format", "text"});
  // Types can be told from the text: 1 is an integer and 1.0 a real, a string has quotes, data
  // shows its length and hex bytes. Array elements are labelled with their index, and an empty
  // dictionary still takes an opening and a closing line.
  EXPECT_EQ(text.out,
            "{\n"
            "  \"B\" => true\n"
            "  \"D\" => {length = 2, bytes = 0x00ff}\n"
            "  \"I\" => 1\n"
            "  \"L\" => [\n"
            "    0 => {\n"
            "    }\n"
            "  ]\n"
            "  \"R\" => 1.0\n"
            "  \"S\" => \"x\"\n"
            "  \"T\" => 2020-01-02 03:04:05 +0000\n"
            "}\n");
  // The test captures the output, so it is no terminal and the default has to be XML.
  EXPECT_EQ(ktprefs({"read", "Alpha"}).out.rfind("<?xml", 0), 0u);
  EXPECT_EQ(ktprefs({"read", "Alpha", "--format", "json", "I"}).out, "1\n");
  // A missing file is no error, so the status is 0, but a misspelled brand would look the same;
  // the notice on standard error points it out without mixing into the output.
  auto missing = ktprefs({"read", "Nobody"});
  EXPECT_EQ(missing.exitCode, 0);
  EXPECT_NE(missing.err.find("'Nobody' has no preferences file"), std::string::npos) << missing.err;
}

}  // namespace

namespace {

// ---- following one key, the end of following, waiting writers, root ----

TEST(Ktprefs, WatchKeyPrintsOnlyThatKeyAndOnlyWhenItChanges) {
  ScopedTempHome home;
  makePreferencesFolder(home);
  const std::string path = home.preferencesPath("Alpha");
  writeWithPython("{'Window': {'Open': False}, 'Other': 1}", "FMT_XML", path);

  RunningKtprefs watch({"watch", "Alpha", "--key", "Window:Open", "--count", "3"});
  ASSERT_TRUE(watch.waitForLines(1)) << watch.errors();
  replaceWithPython("{'Window': {'Open': False}, 'Other': 2}", path);  // another key: no line
  // There is no line to wait for after the change to Other, so this one follows at once. If that
  // change had printed, a second false would stand in the list checked at the end.
  replaceWithPython("{'Window': {'Open': True}, 'Other': 2}", path);
  ASSERT_TRUE(watch.waitForLines(2)) << watch.errors();
  // With Window gone the path leads nowhere, which prints as null and makes the third line, so
  // --count ends the run.
  replaceWithPython("{'Other': 2}", path);
  EXPECT_TRUE(exitedWithZero(watch.waitForExit())) << watch.errors();
  EXPECT_EQ(watch.lines(), (std::vector<std::string>{"false", "true", "null"}));
}

// The store follows nothing once its file is deleted and not replaced; watch says so and ends.
TEST(Ktprefs, WatchEndsWithItsOwnStatusWhenTheFileIsDeleted) {
  ScopedTempHome home;
  RunningKtprefs watch({"watch", "Alpha"});
  ASSERT_TRUE(watch.waitForLines(1)) << watch.errors();
  ASSERT_EQ(::unlink(home.preferencesPath("Alpha").c_str()), 0);
  auto status = watch.waitForExit();
  ASSERT_TRUE(status) << "still running after the file was deleted";
  // Status 5 does not occur in kErrors, so a script can tell a file lost while following from a
  // failure at the start.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 5) << watch.errors();
  EXPECT_NE(watch.errors().find("no longer following"), std::string::npos) << watch.errors();
}

// Any file is followed as the store follows a brand's: through every replacement, a save of
// ktprefs's own among them, until it is deleted; nothing is made in the preferences folder.
TEST(Ktprefs, WatchFileFollowsAnyPropertyListThroughEachReplacement) {
  ScopedTempHome home;
  const std::string path = home.home() + "/other.plist";
  writeWithPython("{'A': 1}", "FMT_BINARY", path);

  RunningKtprefs watch({"watch", "--file", path});
  ASSERT_TRUE(watch.waitForLines(1)) << watch.errors();
  replaceWithPython("{'A': 2}", path);
  ASSERT_TRUE(watch.waitForLines(2)) << watch.errors();
  ASSERT_EQ(ktprefs({"write", "--file", path, "B", "--int", "3"}).exitCode, 0);
  ASSERT_TRUE(watch.waitForLines(3)) << watch.errors();
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto status = watch.waitForExit();
  ASSERT_TRUE(status) << "still running after the file was deleted";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 5) << watch.errors();
  EXPECT_NE(watch.errors().find("no longer following"), std::string::npos) << watch.errors();
  EXPECT_EQ(watch.lines(), (std::vector<std::string>{R"({"A":1})", R"({"A":2})", R"({"A":2,"B":3})"}));
  EXPECT_FALSE(kt::test::exists(preferencesFolder(home)));
}

TEST(Ktprefs, AWriterGivesUpAfterItsWaitNamingTheHolder) {
  ScopedTempHome home;
  makePreferencesFolder(home);
  // Held here as another writer of the user's holds it.
  auto held = WritersLock::acquire(home.preferencesPath("Alpha"));
  ASSERT_TRUE(held) << held.error().message;
  // Four commands that save, with waits from 0 to 0.2 seconds, written as two words or with an
  // equals sign. The list is copied in each round because the program path is put in front.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"write", "--wait", "0.2", "Alpha", "Key", "v"},
        {"delete", "Alpha", "--wait=0"},
        {"import", "Alpha", "--wait", "0.1", "-"},
        {"convert", "--to=xml", "--wait=0", "-", home.preferencesPath("Alpha")}}) {
    SCOPED_TRACE(args[0]);
    args.insert(args.begin(), KT_KTPREFS_PATH);
    auto r = kt::test::runProcess(args, {}, "{\"Key\": 1}");
    EXPECT_EQ(r.exitCode, 4);
    // This test process holds the lock, so its own id is the one the message has to give.
    EXPECT_NE(r.err.find("process " + std::to_string(::getpid())), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--wait"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(kt::test::listFolder(preferencesFolder(home)).empty());
}

// Every file and folder under path whose owner is root.
std::vector<std::string> ownedByRoot(const std::string& path) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    struct stat st {};
    // lstat looks at a link itself; stat would report the owner of the target, and the link
    // Rooted, which leads to root's file, would be counted by mistake.
    if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == 0) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// sudo keeps the user's HOME: root then works as the HOME's owner, so the user's links lead it
// nowhere the user could not write, and nothing it leaves there is root's.
TEST(Ktprefs, RootWithAnotherUsersHomeWorksAsThatUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  constexpr uid_t kUser = 65534;  // nobody
  constexpr gid_t kGroup = 65534;
  ScopedTempHome home;
  kt::test::TempDir rootOnly;  // 0700, root's
  const std::string secret = rootOnly / "secret.plist";
  writeWithPython("{'Root': True}", "FMT_XML", secret);
  const std::string secretBefore = kt::test::readFile(secret);
  makePreferencesFolder(home);
  // If root followed this link with its own rights, created.plist would appear in a folder the
  // user cannot enter.
  std::filesystem::create_symlink(rootOnly / "created.plist", home.preferencesPath("Dangling"));
  std::filesystem::create_symlink(secret, home.preferencesPath("Rooted"));
  const std::string readOnly = home.home() + "/ReadOnly";
  std::filesystem::create_directory(readOnly);
  writeWithPython("{'Kept': 1}", "FMT_XML", readOnly + "/file.plist");
  // lchown changes the owner of the links and not of what they point to; chown would hand root's
  // secret file to the user and void the test.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.home())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kGroup), 0);
  }
  // The iterator lists what is inside HOME and not HOME itself, whose owner decides as whom root
  // works.
  ASSERT_EQ(::chown(home.home().c_str(), kUser, kGroup), 0);
  // The owner may list this folder but not add entries to it. For root itself the mode would be no
  // obstacle, so a refused write shows that the rights of the user were applied.
  ASSERT_EQ(::chmod(readOnly.c_str(), 0555), 0);

  const std::pair<std::vector<std::string>, int> kRuns[] = {
      {{"write", "Dangling", "Key", "v"}, 4},
      {{"write", "Rooted", "Key", "v"}, 4},
      {{"import", "Rooted", "-"}, 4},
      {{"read", "Rooted"}, 4},
      {{"write", "--file", readOnly + "/file.plist", "Key", "v"}, 4},
      {{"write", "Own", "Key", "v"}, 0},
      {{"write", "Fresh", "Nested:Key", "--int", "1"}, 0},
  };
  for (const auto& [args, status] : kRuns) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), KT_KTPREFS_PATH);
    auto r = kt::test::runProcess(argv, {}, "{\"Key\": 1}");
    EXPECT_EQ(r.exitCode, status) << r.err;
    if (status != 0) {
      // The reason has to be the missing right, and not some other failure with the same status.
      EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    }
  }
  EXPECT_FALSE(kt::test::exists(rootOnly / "created.plist"));
  EXPECT_EQ(kt::test::readFile(secret), secretBefore);
  EXPECT_EQ(kt::test::listFolder(readOnly), std::vector<std::string>{"file.plist"});
  // Compared with an empty list, so that a failure prints the paths that root left behind.
  EXPECT_EQ(ownedByRoot(home.home()), std::vector<std::string>{});
  struct stat st {};
  ASSERT_EQ(::stat(home.preferencesPath("Own").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  // TempDir removes it as root, whoever owns what is inside.
}

// A HOME of root's (HOME=/tmp, a chroot-style home) may still hold a user's Library/: root
// then works as the owner of the folder it writes into, so a link the user left there leads
// it to no file of root's. Where no user owns a folder on the way, root follows no link that
// root does not own.
TEST(Ktprefs, RootActsAsTheOwnerOfThePreferencesFoldersAndFollowsNoOneElsesLinks) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  constexpr uid_t kUser = 65534;  // nobody
  constexpr gid_t kGroup = 65534;
  kt::test::TempDir rootOnly;  // 0700, root's
  const std::string secret = rootOnly / "secret.plist";
  writeWithPython("{'Root': True}", "FMT_XML", secret);
  const std::string secretBefore = kt::test::readFile(secret);

  // Which of HOME's folders the user owns; HOME itself stays root's.
  struct Layout {
    const char* name;
    bool library;
    bool preferences;
  };
  for (const Layout& layout : {Layout{"Library/Preferences", false, true}, Layout{"Library", true, false},
                               Layout{"both", true, true}}) {
    SCOPED_TRACE(layout.name);
    ScopedTempHome home;
    makePreferencesFolder(home);
    ASSERT_EQ(::chmod(home.home().c_str(), 0755), 0);
    const std::string folder = preferencesFolder(home);
    std::filesystem::create_symlink(secret, home.preferencesPath("Rooted"));
    std::filesystem::create_symlink(rootOnly / "created.plist", home.preferencesPath("Dangling"));
    for (const std::string& link : {home.preferencesPath("Rooted"), home.preferencesPath("Dangling")}) {
      ASSERT_EQ(::lchown(link.c_str(), kUser, kGroup), 0);
    }
    if (layout.library) {
      ASSERT_EQ(::chown((home.home() + "/Library").c_str(), kUser, kGroup), 0);
    }
    if (layout.preferences) {
      ASSERT_EQ(::chown(folder.c_str(), kUser, kGroup), 0);
    }
    for (const char* brand : {"Rooted", "Dangling"}) {
      SCOPED_TRACE(brand);
      auto r = ktprefs({"write", brand, "Key", "v"});
      EXPECT_EQ(r.exitCode, 4) << r.err;
      EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    }
    EXPECT_EQ(kt::test::readFile(secret), secretBefore);
    EXPECT_FALSE(kt::test::exists(rootOnly / "created.plist"));
    if (layout.preferences) {
      auto own = ktprefs({"write", "Own", "Key", "v"});
      EXPECT_EQ(own.exitCode, 0) << own.err;
      struct stat st {};
      ASSERT_EQ(::stat(home.preferencesPath("Own").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kUser);
      EXPECT_EQ(ownedByRoot(folder), std::vector<std::string>{});
    }
  }

  // Nobody's folders on the way: root stays root, and a link is followed only when it is root's.
  ScopedTempHome home;
  makePreferencesFolder(home);
  kt::test::TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);  // world-writable, like /tmp
  const std::pair<std::string, uid_t> kLinks[] = {
      {home.preferencesPath("Users"), kUser},
      {shared / "users.plist", kUser},
      {home.preferencesPath("Roots"), 0},
  };
  for (const auto& [link, owner] : kLinks) {
    std::filesystem::create_symlink(secret, link);
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
  }
  std::filesystem::create_symlink(shared / "users.plist", shared / "root-to-users.plist");
  const std::pair<std::vector<std::string>, int> kRuns[] = {
      {{"write", "Users", "Key", "v"}, 4},
      {{"read", "Users"}, 4},
      {{"write", "--file", shared / "users.plist", "Key", "v"}, 4},
      {{"write", "--file", shared / "root-to-users.plist", "Key", "v"}, 4},  // root's link to the user's
      {{"export", "Roots", shared / "users.plist"}, 4},
      {{"convert", "--to", "binary", shared / "users.plist"}, 4},
      {{"read", "Roots", "Root"}, 0},
  };
  for (const auto& [args, status] : kRuns) {
    SCOPED_TRACE(args[0] + " " + args[1] + " " + args.back());
    auto r = ktprefs(args);
    EXPECT_EQ(r.exitCode, status) << r.err;
    if (status != 0) {
      expectOneErrorLine(r);
      EXPECT_NE(r.err.find("follows no link that root does not own"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(kt::test::readFile(secret), secretBefore);
}

}  // namespace

namespace {

// ---- shell completion ----

// Where readline breaks `word` as it splits a command line into COMP_WORDS: at each ':' or '='
// outside quotes and not after a '\' (bash-completion takes '@' out of COMP_WORDBREAKS).
std::vector<std::string> splitAtBreaks(const std::string& word) {
  std::vector<std::string> parts{""};
  char quote = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (quote) {
      parts.back() += c;
      if (c == '\\' && quote == '"' && i + 1 < word.size()) {
        parts.back() += word[++i];
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\\' && i + 1 < word.size()) {
      parts.back() += word.substr(i++, 2);
    } else if (c == '\'' || c == '"') {
      quote = c;
      parts.back() += c;
    } else if (c == ':' || c == '=') {
      if (parts.back().empty() && parts.size() > 1) {
        parts.back() = c;
      } else {
        parts.push_back(std::string(1, c));
      }
      parts.push_back("");
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// Where the quote that `word` leaves open starts, or npos.
std::size_t openQuoteIn(const std::string& word) {
  std::size_t at = std::string::npos;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (at != std::string::npos) {
      if (c == '\\' && word[at] == '"') {
        ++i;
      } else if (c == word[at]) {
        at = std::string::npos;
      }
    } else if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"') {
      at = i;
    }
  }
  return at;
}

// What the bash completion offers for the words typed so far (the last one being completed), as
// bash-completion runs it on the words readline makes of the line: each offer as the word being
// completed becomes with it, readline keeping what was typed up to the last break, or in an open
// quote up to the quote, and closing the quote after the offer.
std::vector<std::string> completions(const std::vector<std::string>& typed) {
  std::vector<std::string> argv{
      "/bin/bash", "-c",
      "source /usr/share/bash-completion/bash_completion\n"
      "source \"$KT_COMPLETION\"\n"
      "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
      "COMP_LINE=$KT_LINE; COMP_POINT=${#COMP_LINE}\n"
      "_ktprefs ktprefs \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\" | sort\n",
      "bash"};
  std::string line;
  std::vector<std::string> last;
  for (const std::string& word : typed) {
    line += (line.empty() ? "" : " ") + word;
    last = splitAtBreaks(word);
    argv.insert(argv.end(), last.begin(), last.end());
  }
  std::string kept;
  for (std::size_t i = 0; i + 1 < last.size(); ++i) {
    kept += last[i];
  }
  std::string closing;
  if (const std::size_t quote = openQuoteIn(last.back()); quote != std::string::npos) {
    kept += last.back().substr(0, quote + 1);
    closing = last.back()[quote];
  }
  const std::string tools = std::filesystem::path(KT_KTPREFS_PATH).parent_path().string();
  auto r = kt::test::runProcess(argv, {{"KT_COMPLETION", KT_COMPLETION_PATH},
                                       {"KT_LINE", line},
                                       {"PATH", tools + ":" + std::string(std::getenv("PATH"))}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> offers;
  std::size_t start = 0;
  for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end > start) {
      offers.push_back(kept + r.out.substr(start, end - start) + closing);
    }
  }
  std::sort(offers.begin(), offers.end());
  return offers;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The commands of ktprefs's own table, so that every command, those added later too, is tried.
std::vector<std::string> commandsOfTheTable() {
  auto r = ktprefs({"--command-table"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> commands;
  for (const std::string& line : linesOf(r.out)) {
    if (line.rfind("command ", 0) == 0) {
      commands.push_back(line.substr(8, line.find(' ', 8) - 8));
    }
  }
  return commands;
}

// The long options a command's --help lists first on its option lines.
std::vector<std::string> optionsInHelp(const std::string& command) {
  auto r = ktprefs({command, "--help"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> options;
  bool inOptions = false;
  for (const std::string& line : linesOf(r.out)) {
    if (line.rfind("Options", 0) == 0) {
      inOptions = true;
    } else if (line.empty()) {
      inOptions = false;
    } else if (std::smatch m;
               inOptions && std::regex_search(line, m, std::regex("^ +(-[a-z], )?(--[a-z-]+)"))) {
      options.push_back(m[2]);
    }
  }
  std::sort(options.begin(), options.end());
  return options;
}

// Each command is offered the options its help lists, none it refuses: write's --format and the
// options the other commands' help texts mention were offered once. A type option given leaves
// the others out, as the parser takes one.
TEST(Ktprefs, BashCompletionOffersEachCommandTheOptionsItTakes) {
  if (!kt::test::exists("/usr/share/bash-completion/bash_completion")) {
    GTEST_SKIP() << "bash-completion is not installed (scripts/install-deps installs it)";
  }
  ScopedTempHome home;
  std::vector<std::string> commands = commandsOfTheTable();
  ASSERT_GE(commands.size(), 10u);
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const std::vector<std::string> offered = completions({"ktprefs", command, "--"});
    EXPECT_EQ(offered, optionsInHelp(command));
  }
  std::vector<std::string> everything = commands;
  everything.insert(everything.end(), {"--help", "--version", "help"});
  std::sort(everything.begin(), everything.end());
  EXPECT_EQ(completions({"ktprefs", ""}), everything);
  std::sort(commands.begin(), commands.end());
  EXPECT_EQ(completions({"ktprefs", "help", ""}), commands);
  EXPECT_EQ(completions({"ktprefs", "write", "--bool", "-f", "x", "--"}),
            (std::vector<std::string>{"--help", "--wait"}));
  EXPECT_EQ(completions({"ktprefs", "write", "-bool", "--"}),
            (std::vector<std::string>{"--file", "--help", "--wait"}));
  // read takes --json or a --format (but json), not the two: neither is offered after the other.
  EXPECT_EQ(ktprefs({"read", "--json", "--format", "text", "Alpha"}).exitCode, 2);
  EXPECT_EQ(ktprefs({"read", "--format", "xml", "--json", "Alpha"}).exitCode, 2);
  for (const std::vector<std::string>& typed : {std::vector<std::string>{"ktprefs", "read", "--json", "--"},
                                                {"ktprefs", "read", "--format", "text", "--"},
                                                {"ktprefs", "read", "--format=xml", "--"}}) {
    SCOPED_TRACE(typed[2]);
    EXPECT_EQ(completions(typed), (std::vector<std::string>{"--default", "--file", "--help"}));
  }
}

// The words offered after an option or for VALUE are each taken by the command they were offered
// for: read once offered binary, which it refuses.
TEST(Ktprefs, BashCompletionOffersOnlyWordsTheCommandTakes) {
  if (!kt::test::exists("/usr/share/bash-completion/bash_completion")) {
    GTEST_SKIP() << "bash-completion is not installed (scripts/install-deps installs it)";
  }
  ScopedTempHome home;
  ASSERT_EQ(ktprefs({"write", "Alpha", "k", "v"}).exitCode, 0);
  const std::string file = home.preferencesPath("Alpha");
  using Words = std::vector<std::string>;
  struct Case {
    Words typed;
    Words offered;
    Words run;  // with WORD in place of each offer, ktprefs must take it
  };
  const Case kCases[] = {
      {{"ktprefs", "read", "--format", ""}, {"json", "text", "xml"}, {"read", "--format", "WORD", "Alpha"}},
      {{"ktprefs", "read", "--format=t"}, {"--format=text"}, {"read", "--format=WORD", "Alpha"}},
      {{"ktprefs", "export", "--format", ""},
       {"binary", "json", "xml"},
       {"export", "--format", "WORD", "Alpha", "-"}},
      {{"ktprefs", "convert", "--to", ""}, {"binary", "json", "xml"}, {"convert", "--to", "WORD", file, "-"}},
      {{"ktprefs", "write", "Alpha", "b", "--bool", ""},
       {"0", "1", "false", "no", "true", "yes"},
       {"write", "Alpha", "b", "--bool", "WORD"}},
      {{"ktprefs", "write", "--bool", "Alpha", "b", ""},
       {"0", "1", "false", "no", "true", "yes"},
       {"write", "--bool", "Alpha", "b", "WORD"}},
      {{"ktprefs", "write", "--bool", "Alpha", "b", "true", ""}, {}, {}},
      {{"ktprefs", "write", "--int", "Alpha", "b", ""}, {}, {}},
      {{"ktprefs", "write", "--wait", ""}, {}, {}},
      {{"ktprefs", "watch", "--count", ""}, {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.typed[1] + " " + c.typed[c.typed.size() - 2] + " " + c.typed.back());
    const Words offered = completions(c.typed);
    EXPECT_EQ(offered, c.offered);
    for (const std::string& word : offered) {
      Words args = c.run;
      for (std::string& a : args) {
        if (auto at = a.find("WORD"); at != std::string::npos) {
          a = a.substr(0, at) + word.substr(word.find('=') == std::string::npos ? 0 : word.find('=') + 1);
        }
      }
      auto r = ktprefs(args);
      EXPECT_EQ(r.exitCode, 0) << word << ": " << r.err;
    }
  }
}

// Brands, keys at every level of a key path (an array's indexes too), files, and nothing past
// the operands a command takes.
TEST(Ktprefs, BashCompletionOffersBrandsKeysAtEveryLevelAndFiles) {
  if (!kt::test::exists("/usr/share/bash-completion/bash_completion")) {
    GTEST_SKIP() << "bash-completion is not installed (scripts/install-deps installs it)";
  }
  ScopedTempHome home;
  ASSERT_EQ(ktprefs({"write", "Alpha", "Hide Menu", "v"}).exitCode, 0);
  ASSERT_EQ(ktprefs({"write", "Alpha", "Other", "v"}).exitCode, 0);
  ASSERT_EQ(
      ktprefs({"write", "Alpha", "Window", "--dict", R"({"Frame": [1, 2], "Title": "x", "a:b": {"c": 1}})"})
          .exitCode,
      0);
  ASSERT_EQ(ktprefs({"write", "Beta", "k", "v"}).exitCode, 0);
  ASSERT_EQ(
      ktprefs({"write", "Beta", "nest", "--dict", R"({"List": [1, {"x": 1}, [2]], "s": "x => {"})"}).exitCode,
      0);
  // Keys the parser takes for options until -- (but not "-1", a number): "delete Dash
  // --wait=1" clears the whole brand.
  for (const char* key : {"-dash", "--wait=1", "-1", "plain"}) {
    ASSERT_EQ(ktprefs({"write", "Dash", "--", key, "v"}).exitCode, 0);
  }
  const std::string file = home.preferencesPath("Alpha");
  kt::test::writeFile(home.home() + "/export.plist", "");
  using Words = std::vector<std::string>;
  const std::pair<Words, Words> kCases[] = {
      {{"ktprefs", "rea"}, {"read", "read-type"}},
      {{"ktprefs", "read", ""}, {"Alpha", "Beta", "Dash"}},
      {{"ktprefs", "delete", "B"}, {"Beta"}},
      {{"ktprefs", "path", "Alpha", ""}, {}},
      {{"ktprefs", "list", ""}, {}},
      {{"ktprefs", "read", "Alpha", ""}, {"Hide\\ Menu", "Other", "Window"}},
      {{"ktprefs", "read", "Alpha", "Hide\\ "}, {"Hide\\ Menu"}},
      {{"ktprefs", "read", "Alpha", "Window:"}, {"Window:Frame", "Window:Title", "Window:a\\\\:b"}},
      {{"ktprefs", "read-type", "Alpha", "Window:F"}, {"Window:Frame"}},
      {{"ktprefs", "read", "Alpha", "Window:Frame:"}, {"Window:Frame:0", "Window:Frame:1"}},
      {{"ktprefs", "delete", "Alpha", "Window:a\\\\:b:"}, {"Window:a\\\\:b:c"}},
      {{"ktprefs", "read", "Alpha", "Window:Title:"}, {}},
      {{"ktprefs", "read", "Dash", ""}, {"-1", "plain"}},
      {{"ktprefs", "delete", "Dash", ""}, {"-1", "plain"}},
      {{"ktprefs", "read", "--", "Dash", ""}, {"--wait=1", "-1", "-dash", "plain"}},
      {{"ktprefs", "delete", "Dash", "--", "-"}, {"--wait=1", "-1", "-dash"}},
      {{"ktprefs", "read", "Alpha", "Window", ""}, {}},
      {{"ktprefs", "write", "--wait", "1", "Alpha", "O"}, {"Other"}},
      {{"ktprefs", "read", "--file", file, "Window:T"}, {"Window:Title"}},
      {{"ktprefs", "read", "-f", file, "W"}, {"Window"}},
      {{"ktprefs", "watch", "Alpha", "--key", "Window:T"}, {"Window:Title"}},
      {{"ktprefs", "watch", "Alpha", "--key=Window:T"}, {"--key=Window:Title"}},
      {{"ktprefs", "watch", "--file", file, "--key", "O"}, {"Other"}},
      // keys takes a dictionary or an array, which a leaf is not.
      {{"ktprefs", "keys", "Alpha", ""}, {"Window"}},
      {{"ktprefs", "keys", "Alpha", "Window:"}, {"Window:Frame", "Window:a\\\\:b"}},
      {{"ktprefs", "keys", "Alpha", "Window:Frame:"}, {}},
      {{"ktprefs", "keys", "Beta", "nest:"}, {"nest:List"}},
      {{"ktprefs", "keys", "Beta", "nest:List:"}, {"nest:List:1", "nest:List:2"}},
      {{"ktprefs", "read", "Beta", "nest:List:"}, {"nest:List:0", "nest:List:1", "nest:List:2"}},
      {{"ktprefs", "rename", "Alpha", "Window:T"}, {"Window:Title"}},
      {{"ktprefs", "rename", "Alpha", "Other", "N"}, {}},
      {{"ktprefs", "lint", home.home() + "/exp"}, {home.home() + "/export.plist"}},
      {{"ktprefs", "lint", home.home() + "/export.plist", home.home() + "/exp"},
       {home.home() + "/export.plist"}},
      {{"ktprefs", "export", "Alpha", home.home() + "/exp"}, {home.home() + "/export.plist"}},
      {{"ktprefs", "convert", home.home() + "/exp"}, {home.home() + "/export.plist"}},
      {{"ktprefs", "read", "--file", home.home() + "/exp"}, {home.home() + "/export.plist"}},
  };
  for (const auto& [words, offered] : kCases) {
    std::string line;
    for (const auto& w : words) {
      line += w + " ";
    }
    SCOPED_TRACE(line);
    EXPECT_EQ(completions(words), offered);
  }
}

// What the shell makes of a word offered for the command line, without running anything else:
// quoting that is wrong shows as a different word or as a command that ran.
std::string asTheShellReadsIt(const std::string& word) {
  auto r = kt::test::runProcess({"/bin/bash", "-c", "eval \"set -- $1\"; printf '%s' \"$*\"", "bash", word});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// Keys and brand file names are outside text: completing them ran what they spelled once
// (compgen -W expands its words). Each must come back quoted, as itself, with nothing run.
TEST(Ktprefs, BashCompletionRunsNothingThatAFileHoldsAndQuotesWhatItOffers) {
  if (!kt::test::exists("/usr/share/bash-completion/bash_completion")) {
    GTEST_SKIP() << "bash-completion is not installed (scripts/install-deps installs it)";
  }
  ScopedTempHome home;
  makePreferencesFolder(home);
  // A marker in HOME, reached without a '/' so that a file name can carry it too.
  const std::string marker = home.home() + "/PWNED";
  const std::string kHostile[] = {
      "`cd;touch PWNED`",
      "$(cd;touch PWNED)",
      "x;cd;touch PWNED",
      "a b",
      "'single",
      "\"double",
      "tab\there",
      "*",
      "~",
      "!!",
      "{a,b}",
  };
  const std::string file = home.home() + "/x.plist";
  std::vector<std::string> keys(std::begin(kHostile), std::end(kHostile));
  keys.push_back("esc\x1b[2J");
  keys.push_back("colon:back\\slash");
  std::vector<std::string> args{file};
  args.insert(args.end(), keys.begin(), keys.end());
  // Below the top level too: the hostile keys in "nest", and one under a hostile parent.
  auto written = kt::test::runPython(
      "import plistlib, sys\n"
      "keys = {k: 1 for k in sys.argv[2:]}\n"
      "plistlib.dump(dict(keys, nest=keys, **{'$(cd;touch PWNED)d': {'`cd;touch PWNED`': 1}}),\n"
      "              open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)\n",
      args);
  ASSERT_EQ(written.exitCode, 0) << written.err;
  keys.back() = "colon\\:back\\\\slash";  // as a key path spells it
  std::vector<std::string> nested;
  for (const std::string& key : keys) {
    nested.push_back("nest:" + key);
  }
  std::sort(nested.begin(), nested.end());
  keys.push_back("nest");
  keys.push_back("$(cd;touch PWNED)d");
  std::sort(keys.begin(), keys.end());
  for (const char* brand : {"$(cd;touch PWNED)", "`cd;touch PWNED`", "b c"}) {
    kt::test::writeFile(home.preferencesPath(brand), "<plist><dict/></plist>");
  }

  // In '...' a word holding a ' cannot be written.
  std::vector<std::string> keysWithoutQuote;
  std::copy_if(keys.begin(), keys.end(), std::back_inserter(keysWithoutQuote),
               [](const std::string& key) { return key.find('\'') == std::string::npos; });

  // The word completed inside an open quote is quoted as the inside of that quote: a '\' put
  // in by printf %q was once taken as part of the key, and a ' ended the '...' early.
  const std::pair<std::vector<std::string>, std::vector<std::string>> kCases[] = {
      {{"ktprefs", "read", "--file", file, ""}, keys},
      {{"ktprefs", "read", "--file", file, "\""}, keys},
      {{"ktprefs", "read", "--file", file, "'"}, keysWithoutQuote},
      {{"ktprefs", "read", "--file", file, "\"nest:"}, nested},
      {{"ktprefs", "read", "--file", file, "nest:\"a"}, {"nest:a b"}},
      {{"ktprefs", "read", "--file", file, "'\"d"}, {"\"double"}},
      {{"ktprefs", "read", "--file", file, "\"'s"}, {"'single"}},
      {{"ktprefs", "read", "\"b"}, {"b c"}},
      {{"ktprefs", "read", "'"}, {"$(cd;touch PWNED)", "`cd;touch PWNED`", "b c"}},
      {{"ktprefs", "write", "--file", file, "x"}, {"x;cd;touch PWNED"}},
      {{"ktprefs", "read", "--file", file, "nest:"}, nested},
      {{"ktprefs", "read", "--file", file, "\\$\\(cd\\;touch\\ PWNED\\)d:"},
       {"$(cd;touch PWNED)d:`cd;touch PWNED`"}},
      {{"ktprefs", "read", ""}, {"$(cd;touch PWNED)", "`cd;touch PWNED`", "b c"}},
  };
  for (const auto& [words, wanted] : kCases) {
    SCOPED_TRACE(words[1] + " " + words.back());
    std::vector<std::string> offered;
    for (const std::string& word : completions(words)) {
      offered.push_back(asTheShellReadsIt(word));
    }
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, wanted);
    EXPECT_FALSE(kt::test::exists(marker));
  }
}

}  // namespace
