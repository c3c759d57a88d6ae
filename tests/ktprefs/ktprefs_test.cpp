// ktprefs end to end, as a process in a HOME of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/RunLoop.h"
#include "test_support.h"

extern char** environ;

using kt::test::ProcessResult;
using kt::test::ScopedTempHome;

namespace {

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
  auto result = kt::test::runPython("import plistlib, sys, json, datetime, math\n" + script, {path});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
}

void writeWithPython(const std::string& dictionary, const std::string& format, const std::string& path) {
  auto result = kt::test::runPython(
      "import plistlib, sys, datetime\n"
      "open(sys.argv[1], 'wb').write(plistlib.dumps(" +
          dictionary + ", fmt=plistlib." + format + "))\n",
      {path});
  ASSERT_EQ(result.exitCode, 0) << result.err;
}

void expectOneErrorLine(const ProcessResult& r) {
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
  std::string printed;
  std::string pythonValue;
};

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
    EXPECT_EQ(r.out, c.printed);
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

  auto one = ktprefs({"read", "--json", "Alpha", "Max"});
  EXPECT_EQ(one.out, "9223372036854775807\n");
}

TEST(Ktprefs, ReadOneValuePrintsScalarsAsTheyAreAndContainersAsXml) {
  ScopedTempHome home;
  makePreferencesFolder(home);
  const std::string path = home.preferencesPath("Alpha");
  writeWithPython(kEveryKind, "FMT_BINARY", path);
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
};

struct ErrorCase {
  std::vector<std::string> args;
  Setup setup;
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
  }
}

// Every file under a folder with its content, to show that an erring run changed nothing.
std::string snapshot(const std::string& folder) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out += it->path().string();
    if (it->is_regular_file() && !it->is_symlink()) {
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
    auto r = ktprefs(c.args);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    expectOneErrorLine(r);
    // Not even the preferences folder or a lock file.
    EXPECT_EQ(snapshot(home.home()), before);
  }
}

// Two writers of different keys at once, many times over: the lock makes each read-change-save
// wait for the other, so no round loses either key.
TEST(Ktprefs, ConcurrentWritersNeverLoseAChange) {
  ScopedTempHome home;
  constexpr int kRounds = 30;
  auto writer = [](const std::string& prefix, std::vector<int>& statuses) {
    for (int i = 0; i < kRounds; ++i) {
      statuses.push_back(
          ktprefs({"write", "--int", "Alpha", prefix + std::to_string(i), std::to_string(i)}).exitCode);
    }
  };
  std::vector<int> statusesA, statusesB;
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
  explicit RunningKtprefs(std::vector<std::string> args) {
    args.insert(args.begin(), KT_KTPREFS_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    const std::string err = errors_ / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    if (rc != 0) {
      ADD_FAILURE() << "cannot start ktprefs: " << std::strerror(rc);
      pid_ = -1;
      return;
    }
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    kt::RunLoop& loop = kt::RunLoop::main();
    reading_ = loop.watchReadable(out_, [this] { readAvailable(); });
    EXPECT_TRUE(loop.watchChild(pid_, [this](int status) { waitStatus_ = status; }));
  }

  ~RunningKtprefs() {
    if (pid_ > 0 && !waitStatus_) {
      ::kill(pid_, SIGKILL);
      kt::test::waitUntil([&] { return waitStatus_.has_value(); });
    }
    if (reading_) {
      kt::RunLoop::main().unwatch(*reading_);
    }
    if (out_ >= 0) {
      ::close(out_);
    }
  }
  RunningKtprefs(const RunningKtprefs&) = delete;
  RunningKtprefs& operator=(const RunningKtprefs&) = delete;

  bool waitForLines(std::size_t count) {
    return kt::test::waitUntil([&] { return lines().size() >= count; });
  }
  // The wait status, once it has exited.
  std::optional<int> waitForExit() {
    kt::test::waitUntil([&] { return waitStatus_.has_value(); });
    return waitStatus_;
  }
  void signal(int signalNumber) const { ::kill(pid_, signalNumber); }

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
      kt::RunLoop::main().unwatch(*reading_);
      reading_.reset();
    }
  }

  kt::test::TempDir errors_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<kt::RunLoop::WatchId> reading_;
  std::optional<int> waitStatus_;
  std::string out_text_;
};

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

  RunningKtprefs watch({"watch", "Alpha", "--count", "3"});
  ASSERT_TRUE(watch.waitForLines(1)) << watch.errors();
  replaceWithPython("{'HideStatusMenu': True, 'Other': 'kept'}", path);
  ASSERT_TRUE(watch.waitForLines(2)) << watch.errors();
  replaceWithPython("{'List': [1, 'two', {'three': 3.5}], 'Blob': b'\\x00\\xff'}", path);
  ASSERT_TRUE(watch.waitForLines(3)) << watch.errors();

  EXPECT_TRUE(exitedWithZero(watch.waitForExit())) << watch.errors();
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
    expectPython("assert plistlib.load(open(sys.argv[1], 'rb')) == {}\n", home.preferencesPath("Alpha"));
  }
  {
    SCOPED_TRACE("not a dictionary");
    ScopedTempHome home;
    prepare(home, Setup::TextFile);
    auto r = ktprefs({"watch", "Alpha", "--timeout", "0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    EXPECT_EQ(kt::test::readFile(home.preferencesPath("Alpha")), "Other = kept\n");
  }
}

TEST(Ktprefs, WatchEndsOnATerminationSignalWithStatusZero) {
  for (int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signalNumber));
    ScopedTempHome home;
    RunningKtprefs watch({"watch", "Alpha"});
    ASSERT_TRUE(watch.waitForLines(1)) << watch.errors();
    watch.signal(signalNumber);
    auto status = watch.waitForExit();
    ASSERT_TRUE(status) << "still running after the signal";
    EXPECT_TRUE(exitedWithZero(status)) << (WIFSIGNALED(*status) ? "killed by the signal" : watch.errors());
    EXPECT_EQ(watch.lines(), std::vector<std::string>{"{}"});
  }
}

}  // namespace
