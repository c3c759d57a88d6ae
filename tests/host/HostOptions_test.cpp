// prefpane-host's command line as it is read before Qt starts: the forms an option and its value
// take, and the words of every refusal, which are QCommandLineParser's.

#include "HostOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

// Runs made-up command lines through HostOptions::parse and checks which of its three results
// comes back: the options, an information text or a usage error. The helper turns a list of
// arguments into the argc and argv a program receives. Two tables drive the parameterised tests: a
// row of accepted lines gives the options expected, a row of refused lines the message expected. A
// separate test covers help and version.
std::variant<HostOptions, HostOptions::Info, HostOptions::UsageError> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "prefpane-host");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so they are taken only after the program name is
  // inserted, which may move the strings. Nothing may grow or change args from here until parse
  // returns.
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  // Ends the array as main's argv ends. It is not counted: for {"P"} argc is 2 while argv holds
  // three entries.
  argv.push_back(nullptr);
  return HostOptions::parse(static_cast<int>(args.size()), argv.data());
}

// The defaults are what an option not given must read as, so each row also checks that the options
// it leaves out stay untouched.
struct Accepted {
  const char* name;
  std::vector<std::string> args;
  std::string bundle;
  std::vector<std::string> clicks = {};
  std::vector<NSModalResponse> sheetAnswers = {};
  int settleMs = 0;
  bool dump = false;
};

// GoogleTest finds this by the parameter's type and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const Accepted& c, std::ostream* out) {
  *out << c.name;
}

class HostOptionsAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(HostOptionsAccepted, ReadsWhatWasMeant) {
  auto parsed = parse(GetParam().args);
  // Stops here on any other result, since the std::get below would throw; a refusal's own message
  // goes into the failure.
  ASSERT_TRUE(std::holds_alternative<HostOptions>(parsed))
      << (std::holds_alternative<HostOptions::UsageError>(parsed)
              ? std::get<HostOptions::UsageError>(parsed).message
              : "an information text");
  const auto& options = std::get<HostOptions>(parsed);
  EXPECT_EQ(options.bundlePath, GetParam().bundle);
  EXPECT_EQ(options.clicks, GetParam().clicks);
  EXPECT_EQ(options.sheetAnswers, GetParam().sheetAnswers);
  EXPECT_EQ(options.settle.count(), GetParam().settleMs);
  EXPECT_EQ(options.dump, GetParam().dump);
}

// Values fill the members in order, so a row writes {} to skip one: TheLastSettleCounts passes
// over clicks and sheetAnswers to reach settleMs, 7.
const Accepted kAccepted[] = {
    {"ValueAfterAnEqualsSignOrAsTheNextArgument", {"--click=a", "--click", "b", "P"}, "P", {"a", "b"}},
    {"AnEmptyValue", {"--click=", "P"}, "P", {""}},
    // The next argument is the value even when it looks like an option.
    {"ValueThatLooksLikeAnOption", {"--click", "--dump", "P"}, "P", {"--dump"}},
    {"TheLastSettleCounts", {"--settle", "5", "--settle=7", "P"}, "P", {}, {}, 7},
    // As Qt reads numbers: a sign and white space around them are allowed.
    {"NumbersWithASignAndSpaces", {"--settle", " +5 ", "--sheet-answer", "1001 ", "P"}, "P", {}, {1001}, 5},
    {"OptionsAfterTheBundle", {"P", "--dump"}, "P", {}, {}, 0, true},
    {"EverythingAfterADoubleDashIsAnArgument", {"--", "--dump"}, "--dump"},
    {"ALoneDashIsAnArgument", {"-"}, "-"},
    // Qt's own options are left to Qt, with their values, wherever they stand.
    {"QtsOwnOptions",
     {"-style", "Fusion", "-reverse", "-stylesheet=dark.qss", "P", "-geometry", "640x480"},
     "P"},
    {"AQtOptionAfterADoubleDashIsAnArgument", {"--", "-reverse"}, "-reverse"},
};

// The row's name becomes part of the test's name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(CommandLines, HostOptionsAccepted, ::testing::ValuesIn(kAccepted),
                         [](const auto& info) { return std::string(info.param.name); });

struct Refused {
  const char* name;
  std::vector<std::string> args;
  // Without the closing " (see --help)", which the test appends before comparing the whole text.
  std::string message;
};

void PrintTo(const Refused& c, std::ostream* out) {
  *out << c.name;
}

class HostOptionsRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(HostOptionsRefused, SaysWhy) {
  auto parsed = parse(GetParam().args);
  ASSERT_TRUE(std::holds_alternative<HostOptions::UsageError>(parsed));
  EXPECT_EQ(std::get<HostOptions::UsageError>(parsed).message, GetParam().message + " (see --help)");
}

// 2147483648 is one more than a 32-bit int holds. In NegativeSettle "-1" is taken as the value, so
// the number is refused and not an unknown option.
const Refused kRefused[] = {
    {"UnknownOption", {"--frobnicate", "P"}, "Unknown option 'frobnicate'"},
    {"UnknownLetters", {"-xy", "P"}, "Unknown options: x, y"},
    {"NamelessOption", {"--=", "P"}, "Unknown option ''"},
    {"MissingValue", {"P", "--click"}, "Missing value after '--click'"},
    // A value's fault is said before unknown options.
    {"MissingValueAfterAnUnknownOption", {"--frob", "--screenshot"}, "Missing value after '--screenshot'"},
    {"ValueGivenToAFlag", {"--dump=yes", "P"}, "Unexpected value after '--dump'"},
    {"ValueGivenToALetter", {"-h=1"}, "Unexpected value after '-h'"},
    {"NegativeSettle", {"--settle", "-1", "P"}, "--settle takes milliseconds, not \"-1\""},
    {"SettleBeyondAnInt", {"--settle", "2147483648", "P"}, "--settle takes milliseconds, not \"2147483648\""},
    {"TwoSigns", {"--settle", "+-5", "P"}, "--settle takes milliseconds, not \"+-5\""},
    {"AnswerWithTrailingLetters",
     {"--sheet-answer", "1000x", "P"},
     "--sheet-answer takes a return code, not \"1000x\""},
    {"NoBundle", {"--dump"}, "no bundle given"},
    {"TwoBundles", {"P", "Q"}, "one bundle at a time"},
};

INSTANTIATE_TEST_SUITE_P(CommandLines, HostOptionsRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// The help and the version come before the bundle is asked for, by either of help's names.
TEST(HostOptions, HelpAndVersionNeedNoBundle) {
  // The last line names two bundles, which alone would be refused, yet -h still wins.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"-hh"}, {"--h"}, {"--dump", "-h", "P", "Q"}}) {
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<HostOptions::Info>(parsed)) << args.front();
    // Searching backwards from position 0 can match only at the very start, so 0 means the text
    // begins with the usage line.
    EXPECT_EQ(std::get<HostOptions::Info>(parsed).text.rfind(
                  "Usage: prefpane-host [OPTION]... BUNDLE.prefPane\n", 0),
              0u);
  }
  auto version = parse({"--version", "P"});
  ASSERT_TRUE(std::holds_alternative<HostOptions::Info>(version));
  EXPECT_EQ(std::get<HostOptions::Info>(version).text,
            "prefpane-host (" KT_PROJECT_NAME ") " KT_PROJECT_VERSION "\n");
}

}  // namespace
