// prefpane-host end to end: the built program run as a process on the sample bundle, on Qt's
// offscreen platform (and once on a real X server under Xvfb), in a HOME and a system root of
// its own. The dump gives the controls' models; the preferences file is read with python3's
// plistlib, as another program of the package would read it.

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "Foundation/FileDescriptor.h"
#include "Foundation/NSBundle.h"
#include "PaneBundle.h"
#include "SingleInstance.h"
#include "WritersLock.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kt::test::BackgroundProcess;
using kt::test::PaneBundleCopy;
using kt::test::ProcessResult;
using kt::test::ScopedTempHome;
using kt::test::TempDir;
using kt::test::Xvfb;

const std::string kBrand = "Tablet";

// A HOME and a system root of its own for each case, which the host inherits, and the settings
// every run of the host gets.
class PrefpaneHost : public ::testing::Test {
 public:
  std::map<std::string, std::string> hostEnvironment(std::map<std::string, std::string> extra = {}) const {
    return environment(std::move(extra));
  }

 protected:
  std::map<std::string, std::string> environment(std::map<std::string, std::string> extra = {}) const {
    // Qt warns on every start without a runtime folder; a session always has one.
    extra.emplace("XDG_RUNTIME_DIR", runtime_.path());
    extra.emplace("LSAN_OPTIONS", "suppressions=" KT_LSAN_SUPPRESSIONS ":print_suppressions=0");
    return extra;
  }

  ProcessResult host(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
    args.insert(args.begin(), KT_HOST_PATH);
    return kt::test::runProcess(args, environment(std::move(env)));
  }

  // The host on the built bundle, offscreen, with these actions and a dump.
  QJsonObject dump(std::vector<std::string> actions, std::map<std::string, std::string> env = {}) const {
    std::vector<std::string> args{"--offscreen"};
    args.insert(args.end(), actions.begin(), actions.end());
    args.insert(args.end(), {"--dump", kt::test::kBuiltPane});
    ProcessResult r = host(args, std::move(env));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    return parse(r.out);
  }

  static QJsonObject parse(const std::string& text) {
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_TRUE(document.isObject()) << error.errorString().toStdString() << "\n" << text;
    return document.object();
  }

  static QJsonObject outlet(const QJsonObject& dump, const char* name) {
    return dump["outlets"].toObject()[name].toObject();
  }

  std::string prefsPath() const { return home_.preferencesPath(kBrand); }

  // Writes the preferences file with plistlib; `dictionary` is a Python expression.
  void writePrefs(const std::string& dictionary) const {
    fs::create_directories(fs::path(prefsPath()).parent_path());
    auto r = kt::test::runPython(
        "import plistlib, sys\nopen(sys.argv[1], 'wb').write(plistlib.dumps(" + dictionary + "))\n",
        {prefsPath()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // The preferences file as plistlib reads it, as JSON.
  QJsonObject readPrefs() const {
    auto r = kt::test::runPython(
        "import plistlib, sys, json\nprint(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))\n",
        {prefsPath()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return parse(r.out);
  }

  ScopedTempHome home_;
  TempDir runtime_;
};

// -- Set-up ---------------------------------------------------------------------------------------

TEST_F(PrefpaneHost, SetUpFillsTheLabelsFromTheBundle) {
  QJsonObject state = dump({});
  EXPECT_EQ(outlet(state, "titleText")["stringValue"], "Morvanta Tablet Software");
  EXPECT_EQ(outlet(state, "softwareVersion")["stringValue"], "2.4.1");
  EXPECT_EQ(outlet(state, "driverVersion")["stringValue"], "6.3.2");
  EXPECT_EQ(outlet(state, "uninstalledText")["hidden"], true);
  EXPECT_EQ(outlet(state, "uninstallButton")["enabled"], true);
  EXPECT_EQ(outlet(state, "menuVisibleChk")["class"], "NSButton");
  EXPECT_EQ(outlet(state, "menuVisibleChk")["state"], 1);
  EXPECT_EQ(outlet(state, "bannerImage")["class"], "NSImageView");
  EXPECT_EQ(outlet(state, "bannerImage")["image"],
            QString::fromStdString(kt::test::kBuiltPane + "/Contents/Resources/TabletBanner.png"));
  EXPECT_TRUE(state["sheet"].isNull());
  EXPECT_EQ(state["window"].toObject()["title"], "Morvanta Tablet");
  // The store made the brand's file at set-up, holding an empty dictionary.
  EXPECT_TRUE(readPrefs().isEmpty());
}

// Without CFBundleName the window takes the bundle folder's name.
TEST_F(PrefpaneHost, TheWindowIsNamedAfterTheFolderWithoutCFBundleName) {
  PaneBundleCopy bundle;
  bundle.editInfo([](NSMutableDictionary& info) { info.removeObjectForKey("CFBundleName"); });
  ProcessResult r = host({"--offscreen", "--dump", bundle.path() + "/"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(parse(r.out)["window"].toObject()["title"], "Morvanta Tablet");
}

// -- The status-menu check box --------------------------------------------------------------------

struct BoxClicks {
  const char* name;
  const char* before;  // the file's dictionary as Python, or null for no file
  int clicks;
  int state;  // the box afterwards
  bool hide;  // HideStatusMenu in the file afterwards
};

void PrintTo(const BoxClicks& c, std::ostream* out) {
  *out << c.name;
}

class PrefpaneHostBox : public PrefpaneHost, public ::testing::WithParamInterface<BoxClicks> {};

// Each click goes through the Qt check box to the model, the action and the store, and saves at
// once; the other keys of the file come back unchanged.
TEST_P(PrefpaneHostBox, ClicksWriteTheBoxStateIntoTheFile) {
  const BoxClicks& c = GetParam();
  if (c.before) {
    writePrefs(c.before);
  }
  std::vector<std::string> actions;
  for (int i = 0; i < c.clicks; ++i) {
    actions.insert(actions.end(), {"--click", "menuVisibleChk"});
  }
  QJsonObject state = dump(actions);
  EXPECT_EQ(outlet(state, "menuVisibleChk")["state"], c.state);
  QJsonObject prefs = readPrefs();
  EXPECT_EQ(prefs["HideStatusMenu"], c.hide);
  if (c.before) {
    EXPECT_EQ(prefs["Other"], "kept");
  }
}

const BoxClicks kBoxClicks[] = {
    {"NoFileOneClick", nullptr, 1, 0, true},
    {"HiddenOneClick", "{'HideStatusMenu': True, 'Other': 'kept'}", 1, 1, false},
    {"ShownTwoClicks", "{'HideStatusMenu': False, 'Other': 'kept'}", 2, 1, false},
    {"ShownThreeClicks", "{'HideStatusMenu': False, 'Other': 'kept'}", 3, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Clicks, PrefpaneHostBox, ::testing::ValuesIn(kBoxClicks),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether process pid holds an inotify watch on the file object now at path (as
// /proc/<pid>/fdinfo shows watches: inode and the kernel's device number, in hex).
bool watchesFileAt(pid_t pid, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  char wanted[96];
  std::snprintf(wanted, sizeof wanted, " ino:%llx sdev:%llx ", static_cast<unsigned long long>(st.st_ino),
                (static_cast<unsigned long long>(major(st.st_dev)) << 20) | minor(st.st_dev));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ec)) {
    std::ifstream info(entry.path());
    std::string line;
    while (std::getline(info, line)) {
      if (line.rfind("inotify ", 0) == 0 && (line + " ").find(wanted) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// Another program replaces the file while the pane is up: the store follows it (it watches the
// new file, which it does only after reloading), and the box keeps the state set-up gave it.
TEST_F(PrefpaneHost, AnOutsideReplacementDoesNotMoveTheBox) {
  writePrefs("{'HideStatusMenu': False}");
  BackgroundProcess running({KT_HOST_PATH, "--offscreen", "--settle", "3000", "--dump", kt::test::kBuiltPane},
                            environment());
  auto deadline = kt::test::hangGuard();
  ASSERT_TRUE(kt::test::waitUntil(
      [&] { return watchesFileAt(running.pid(), prefsPath()) || !running.running(); }, deadline));
  ASSERT_TRUE(running.running()) << running.wait().err;

  auto r = kt::test::runPython(
      "import plistlib, sys, os\n"
      "open(sys.argv[1] + '.new', 'wb').write(plistlib.dumps({'HideStatusMenu': True, 'Other': 'outside'}))\n"
      "os.replace(sys.argv[1] + '.new', sys.argv[1])\n",
      {prefsPath()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string outside = kt::test::readFile(prefsPath());
  EXPECT_TRUE(kt::test::waitUntil(
      [&] { return watchesFileAt(running.pid(), prefsPath()) || !running.running(); }, deadline));
  EXPECT_TRUE(running.running()) << "the host's settle time ended before the store followed the new file";

  ProcessResult done = running.wait();
  ASSERT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(outlet(parse(done.out), "menuVisibleChk")["state"], 1);
  // Nothing was written back: the pane only reads the file at set-up.
  EXPECT_EQ(kt::test::readFile(prefsPath()), outside);
}

// -- The uninstall sheet --------------------------------------------------------------------------

struct UninstallRoad {
  const char* name;
  std::vector<std::string> answers;
  const char* authorization;
  bool sheetOpen;
  bool uninstalled;
  // What the authorization log holds, in order; an empty list for an empty log.
  std::vector<std::string> log;
};

void PrintTo(const UninstallRoad& c, std::ostream* out) {
  *out << c.name;
}

class PrefpaneHostUninstall : public PrefpaneHost, public ::testing::WithParamInterface<UninstallRoad> {};

TEST_P(PrefpaneHostUninstall, TheSheetAndItsAnswerLeadWhereTheyShould) {
  const UninstallRoad& c = GetParam();
  // The pane installed under the system root, where the controller looks for its script.
  std::string installed = home_.systemRoot() + "/Library/PreferencePanes/Morvanta Tablet.prefPane";
  fs::create_directories(fs::path(installed).parent_path());
  fs::copy(kt::test::kBuiltPane, installed, fs::copy_options::recursive);
  std::string log = home_.home() + "/authorization.log";

  std::vector<std::string> actions{"--click", "uninstallButton"};
  for (const std::string& answer : c.answers) {
    actions.insert(actions.end(), {"--sheet-answer", answer});
  }
  // Time for the script to end and be reaped through the run loop.
  actions.insert(actions.end(), {"--settle", c.uninstalled ? "1500" : "0"});
  QJsonObject state = dump(actions, {{"KT_AUTHORIZATION", c.authorization}, {"KT_AUTHORIZATION_LOG", log}});

  EXPECT_EQ(outlet(state, "uninstalledText")["hidden"], !c.uninstalled);
  EXPECT_EQ(outlet(state, "uninstallButton")["enabled"], !c.uninstalled);
  if (c.sheetOpen) {
    QJsonObject sheet = state["sheet"].toObject();
    EXPECT_EQ(sheet["messageText"], "Do you want to uninstall the tablet software?");
    EXPECT_TRUE(sheet["informativeText"].toString().startsWith(
        "The driver, its status menu and this preference pane"));
    EXPECT_EQ(sheet["buttons"].toArray(), QJsonArray({"Cancel", "Uninstall"}));
  } else {
    EXPECT_TRUE(state["sheet"].isNull()) << QJsonDocument(state["sheet"].toObject()).toJson().toStdString();
  }
  std::string written = kt::test::exists(log) ? kt::test::readFile(log) : std::string();
  std::string::size_type at = 0;
  for (const std::string& part : c.log) {
    at = written.find(part == "@" ? installed + "/Contents/Resources/uninstall.sh" : part, at);
    EXPECT_NE(at, std::string::npos) << "no \"" << part << "\" in order in:\n" << written;
  }
  if (c.log.empty()) {
    EXPECT_EQ(written, "");
  }
}

const UninstallRoad kUninstallRoads[] = {
    {"NoAnswerLeavesTheSheetOpen", {}, "grant", true, false, {}},
    {"CancelDoesNothing", {"1000"}, "grant", false, false, {}},
    {"UninstallRefused",
     {"1001"},
     "deny",
     false,
     false,
     {"AuthorizationCreate", "AuthorizationCopyRights flags=0x13", "status=-60005"}},
    {"UninstallGranted",
     {"1001"},
     "grant",
     false,
     true,
     {"AuthorizationCopyRights flags=0x13", "tool=\"/bin/sh\" arguments=[\"", "@", "\"]", "ended", "exit=0"}},
};

INSTANTIATE_TEST_SUITE_P(Answers, PrefpaneHostUninstall, ::testing::ValuesIn(kUninstallRoads),
                         [](const auto& info) { return std::string(info.param.name); });

// -- Screenshots ----------------------------------------------------------------------------------

// Width and height from a PNG's header (its IHDR chunk comes first), or nothing when the file is
// no PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(const std::string& bytes) {
  static const std::string kSignature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.size() < 24 || bytes.compare(0, 8, kSignature) != 0 || bytes.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  auto big = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return v;
  };
  return std::make_pair(big(16), big(20));
}

TEST_F(PrefpaneHost, TheScreenshotIsThePaneWindowWithItsSheet) {
  std::string plain = home_.home() + "/plain.png", withSheet = home_.home() + "/sheet.png";
  QJsonObject state = dump({"--screenshot", plain});
  QJsonObject sheetState = dump({"--click", "uninstallButton", "--screenshot", withSheet});
  ASSERT_FALSE(sheetState["sheet"].isNull());

  QJsonObject window = state["window"].toObject();
  auto expected = std::make_pair(static_cast<std::uint32_t>(window["width"].toInt()),
                                 static_cast<std::uint32_t>(window["height"].toInt()));
  EXPECT_GT(expected.first * expected.second, 0u);
  for (const std::string& path : {plain, withSheet}) {
    SCOPED_TRACE(path);
    auto size = pngSize(kt::test::readFile(path));
    ASSERT_TRUE(size) << "not a PNG";
    EXPECT_EQ(*size, expected);
  }
  // The sheet is centred over the window; the corners are the window's own.
  QImage a(QString::fromStdString(plain)), b(QString::fromStdString(withSheet));
  ASSERT_EQ(a.size(), b.size());
  QRect middle(a.width() / 2 - 40, a.height() / 2 - 40, 80, 80);
  QPoint corner(a.width() - 2, a.height() - 2);
  EXPECT_NE(a.copy(middle), b.copy(middle));
  EXPECT_EQ(a.pixel(corner), b.pixel(corner));
}

TEST_F(PrefpaneHost, AScreenshotThatCannotBeWrittenFails) {
  ProcessResult r =
      host({"--offscreen", "--screenshot", home_.home() + "/no/such/folder/x.png", kt::test::kBuiltPane});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(
      r.err.find("prefpane-host: cannot save the screenshot to " + home_.home() + "/no/such/folder/x.png"),
      std::string::npos)
      << r.err;
}

// -- Bundles that cannot be used ------------------------------------------------------------------

struct UnusableBundle {
  const char* name;
  std::function<void(const PaneBundleCopy&)> spoil;
  // What the one line on standard error holds after "prefpane-host: ", with "@" for the bundle's
  // path and "#" for the layout's line of the widget named `widget`.
  std::string expected;
  const char* widget = nullptr;
  // The path given to the host.
  std::string argument = "@";
};

void PrintTo(const UnusableBundle& bundle, std::ostream* out) {
  *out << bundle.name;
}

const UnusableBundle kUnusable[] = {
    {"MissingFolder", [](const PaneBundleCopy&) {}, "@.gone: no such folder", nullptr, "@.gone"},
    {"NoInfoPlist", [](const PaneBundleCopy& b) { fs::remove(b.infoPlist()); }, "@/Contents/Info.plist"},
    {"BrokenInfoPlist",
     [](const PaneBundleCopy& b) { kt::test::writeFile(b.infoPlist(), "<plist><dict><key>"); },
     "@/Contents/Info.plist: "},
    {"NoLibrary", [](const PaneBundleCopy& b) { fs::remove_all(b.path() + "/Contents/Linux"); },
     "@/Contents/Linux/TabletVAK.so: the pane's library does not load: "},
    {"UnknownClass",
     [](const PaneBundleCopy& b) {
       b.editInfo([](NSMutableDictionary& i) { i.setObject("com_example_NoSuchPane", "NSPrincipalClass"); });
     },
     "@/Contents/Info.plist: NSPrincipalClass \"com_example_NoSuchPane\" is no class that "},
    {"NoLayout", [](const PaneBundleCopy& b) { fs::remove(b.resource("PrefPane.ui")); },
     "@/Contents/Resources/PrefPane.ui: cannot open the view layout: No such file or directory"},
    {"BrokenLayout",
     [](const PaneBundleCopy& b) {
       std::string ui = kt::test::readFile(b.resource("PrefPane.ui"));
       kt::test::writeFile(b.resource("PrefPane.ui"), ui.substr(0, ui.size() / 2));
     },
     "@/Contents/Resources/PrefPane.ui: line "},
    {"UnknownAction",
     [](const PaneBundleCopy& b) {
       b.replaceInLayout("<string>openEditor</string>", "<string>frobnicate</string>");
     },
     "@/Contents/Resources/PrefPane.ui: line #: unknown action \"frobnicate\"", "openEditorButton"},
    {"ControlOfTheWrongKind",
     [](const PaneBundleCopy& b) {
       b.replaceInLayout("class=\"QLabel\" name=\"titleText\"", "class=\"QCheckBox\" name=\"titleText\"");
     },
     "@/Contents/Resources/PrefPane.ui: line #: outlet \"titleText\" cannot take a QCheckBox", "titleText"},
};

class PrefpaneHostUnusable : public PrefpaneHost, public ::testing::WithParamInterface<UnusableBundle> {};

// One line on standard error naming the file and the reason, status 1, nothing on standard
// output, and no set-up: the preferences file is never made.
TEST_P(PrefpaneHostUnusable, SaysWhichFileAndWhyWithStatus1) {
  const UnusableBundle& c = GetParam();
  PaneBundleCopy bundle;
  int line = c.widget ? bundle.layoutLineOf(c.widget) : 0;
  c.spoil(bundle);
  ProcessResult r = host({"--offscreen", "--dump", bundle.expand(c.argument, line)});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("prefpane-host: " + bundle.expand(c.expected, line), 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(kt::test::exists(prefsPath()));
}

INSTANTIATE_TEST_SUITE_P(Bundles, PrefpaneHostUnusable, ::testing::ValuesIn(kUnusable),
                         [](const auto& info) { return std::string(info.param.name); });

// -- The command line -----------------------------------------------------------------------------

struct CommandLine {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the built bundle
  int status;
  std::string says;  // on standard error, or on standard output for status 0
  // Beside a setting that leaves no display to be found; "@free" stands for a display no
  // server has.
  std::map<std::string, std::string> env = {};
};

void PrintTo(const CommandLine& c, std::ostream* out) {
  *out << c.name;
}

class PrefpaneHostCommandLine : public PrefpaneHost, public ::testing::WithParamInterface<CommandLine> {};

// An X display number that no server listens on (as /proc/net/unix lists the sockets, named
// and abstract, that X servers listen on).
std::string freeDisplay() {
  const std::string listening = kt::test::readFile("/proc/net/unix");
  for (int number = 990;; ++number) {
    if (listening.find("/tmp/.X11-unix/X" + std::to_string(number) + "\n") == std::string::npos) {
      std::string display(1, ':');
      display += std::to_string(number);
      return display;
    }
  }
}

// Every run ends by itself, with its status and one line saying why (or its output), never with
// Qt's abort.
TEST_P(PrefpaneHostCommandLine, AnswersWithItsStatus) {
  std::vector<std::string> args = GetParam().args;
  std::replace(args.begin(), args.end(), std::string("@"), kt::test::kBuiltPane);
  // No display to be found, unless the case asks for the offscreen platform.
  std::map<std::string, std::string> env{
      {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}, {"XDG_SESSION_TYPE", ""}};
  for (const auto& [name, value] : GetParam().env) {
    if (value == "@free") {
      env[name] = freeDisplay();
    } else {
      env[name] = value;
    }
  }
  ProcessResult r = host(args, env);
  EXPECT_EQ(r.exitCode, GetParam().status) << r.err;
  const std::string& where = GetParam().status == 0 ? r.out : r.err;
  EXPECT_NE(where.find(GetParam().says), std::string::npos) << where;
  if (GetParam().status != 0) {
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

const CommandLine kCommandLines[] = {
    {"Help", {"--help"}, 0, "Usage: prefpane-host [OPTION]... BUNDLE.prefPane\n"},
    {"Version", {"--version", "@"}, 0, "prefpane-host (" KT_PROJECT_NAME ") " KT_PROJECT_VERSION "\n"},
    {"NoBundle", {"--offscreen"}, 2, "prefpane-host: no bundle given (see --help)\n"},
    {"TwoBundles", {"--offscreen", "@", "@"}, 2, "prefpane-host: one bundle at a time"},
    {"UnknownOption", {"--frobnicate", "@"}, 2, "prefpane-host: Unknown option 'frobnicate' (see --help)\n"},
    {"SettleNotANumber", {"--settle", "soon", "@"}, 2, "--settle takes milliseconds, not \"soon\""},
    {"AnswerNotANumber",
     {"--sheet-answer", "yes", "@"},
     2,
     "--sheet-answer takes a return code, not \"yes\""},
    {"ClickOnNothing",
     {"--offscreen", "--click", "noSuchButton", "@"},
     2,
     "prefpane-host: --click noSuchButton: the pane has no button or check box of that name"},
    {"ClickOnALabel",
     {"--offscreen", "--click", "titleText", "@"},
     2,
     "--click titleText: the pane has no button"},
    {"NoDisplay",
     {"@"},
     1,
     "prefpane-host: no display to show the pane on: DISPLAY is not set; the Wayland display "},
    {"UnreachableDisplay",
     {"@"},
     1,
     "prefpane-host: no display to show the pane on: the X display \":",
     {{"DISPLAY", "@free"}}},
    {"UnreachableWaylandDisplay",
     {"@"},
     1,
     "prefpane-host: no display to show the pane on: the Wayland display ",
     {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "no-such-wayland"}}},
    {"NoneOfThePlatformsReachable",
     {"@"},
     1,
     "; the X display \":",
     {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"WAYLAND_DISPLAY", "no-such-wayland"}, {"DISPLAY", "@free"}}},
    // Under sudo or in CI there is no session's runtime folder; Qt's word on it is not said.
    {"NoRuntimeFolder",
     {"--offscreen", "/no/such.prefPane"},
     1,
     "prefpane-host: /no/such.prefPane: ",
     {{"XDG_RUNTIME_DIR", ""}}},
    // Qt's own options reach Qt: a style, a reversed layout, the platform chosen on the line.
    {"QtsOwnOptions", {"-style", "Fusion", "-reverse", "--offscreen", "--settle", "10", "@"}, 0, ""},
    {"QtsPlatformOption", {"-platform", "offscreen", "--settle", "10", "@"}, 0, ""},
    // Automation ends once it is done, whatever it was asked to do.
    {"ClickAlone", {"--offscreen", "--click", "menuVisibleChk", "@"}, 0, ""},
    {"SettleAlone", {"--offscreen", "--settle", "50", "@"}, 0, ""},
    {"SheetAnswerAlone", {"--offscreen", "--sheet-answer", "1000", "@"}, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Arguments, PrefpaneHostCommandLine, ::testing::ValuesIn(kCommandLines),
                         [](const auto& info) { return std::string(info.param.name); });

// Offscreen without a dump or a screenshot the host stays up, running the pane, until SIGTERM or
// SIGINT, and then leaves cleanly.
TEST_F(PrefpaneHost, RunsUntilATerminationSignal) {
  for (int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signalNumber));
    fs::remove(prefsPath());
    BackgroundProcess running({KT_HOST_PATH, "--offscreen", kt::test::kBuiltPane}, environment());
    ASSERT_TRUE(
        kt::test::waitUntil([&] { return watchesFileAt(running.pid(), prefsPath()) || !running.running(); },
                            kt::test::hangGuard()));
    ASSERT_TRUE(running.running()) << running.wait().err;
    running.signal(signalNumber);
    ProcessResult r = running.wait();
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

// A click whose save waits for another writer's lock is not lost when the host leaves: the script
// is done, or SIGTERM comes, and the host finishes the save once the lock is free, then leaves.
TEST_F(PrefpaneHost, ASaveWaitingForTheLockIsFinishedBeforeTheHostLeaves) {
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "the script is done");
    writePrefs("{'HideStatusMenu': False, 'Other': 'kept'}");
    auto locked = WritersLock::lockedPathOf(prefsPath());
    ASSERT_TRUE(locked) << locked.error().message;
    kt::test::LockHolder holder(*locked);
    std::vector<std::string> args{KT_HOST_PATH, "--offscreen", "--click", "menuVisibleChk"};
    if (bySignal) {
      args.insert(args.end(), {"--settle", "600000"});
    }
    args.push_back(kt::test::kBuiltPane);
    // The click's save opens what the lock is taken on; only then is it known to wait.
    kt::FileDescriptor opens(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_GE(::inotify_add_watch(opens.get(), locked->c_str(), IN_OPEN), 0);
    BackgroundProcess running(args, environment());
    if (bySignal) {
      pollfd ready{opens.get(), POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, static_cast<int>(kt::test::hangGuard().count())), 1) << "no save was tried";
      running.signal(SIGTERM);
    }
    // It stays until the lock is free.
    EXPECT_FALSE(kt::test::waitUntil([&] { return !running.running(); }, std::chrono::milliseconds(500)));
    EXPECT_EQ(readPrefs()["HideStatusMenu"], false);
    holder.release();
    ProcessResult r = running.wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readPrefs()["HideStatusMenu"], true) << "the click was lost when the host left";
    EXPECT_EQ(readPrefs()["Other"], "kept");
  }
}

// -- One host per pane ----------------------------------------------------------------------------

// The host of a pane that is open, and another start of it: one that is the same pane for the same
// user and home folder hands over and leaves at once; a script, or another home folder, runs a
// host of its own. Once the first host has gone, the next one takes its place (nothing stale is
// left to stop it).
TEST_F(PrefpaneHost, AnOpenPaneTakesOverALaterStartOfItself) {
  if (auto problem = kt::test::sessionRuntimeFolderProblem(); !problem.empty()) {
    GTEST_SKIP() << problem;
  }
  auto setUp = [&](BackgroundProcess& running, const std::string& prefs) {
    return kt::test::waitUntil([&] { return watchesFileAt(running.pid(), prefs) || !running.running(); },
                               kt::test::hangGuard()) &&
           running.running();
  };
  auto first = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{KT_HOST_PATH, "--offscreen", kt::test::kBuiltPane}, environment());
  ASSERT_TRUE(setUp(*first, prefsPath())) << first->wait().err;
  std::string before = kt::test::readFile(prefsPath());

  {
    SCOPED_TRACE("the same pane again");
    ProcessResult again = host({"--offscreen", kt::test::kBuiltPane});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out + again.err, "");
    // A copy of the bundle elsewhere is still the same pane.
    PaneBundleCopy copy;
    ProcessResult copied = host({"--offscreen", copy.path()});
    EXPECT_EQ(copied.exitCode, 0) << copied.err;
    EXPECT_TRUE(first->running());
  }
  {
    SCOPED_TRACE("a script");
    ProcessResult scripted =
        host({"--offscreen", "--click", "menuVisibleChk", "--dump", kt::test::kBuiltPane});
    EXPECT_EQ(scripted.exitCode, 0) << scripted.err;
    EXPECT_EQ(outlet(parse(scripted.out), "menuVisibleChk")["state"], 0);
    EXPECT_NE(kt::test::readFile(prefsPath()), before);
  }
  {
    SCOPED_TRACE("another home folder");
    TempDir otherHome;
    BackgroundProcess other({KT_HOST_PATH, "--offscreen", kt::test::kBuiltPane},
                            environment({{"HOME", otherHome.path()}}));
    EXPECT_TRUE(setUp(other, otherHome / "Library/Preferences/com.keltorn.Morvanta.Tablet.plist"))
        << other.wait().err;
    other.signal(SIGTERM);
    EXPECT_EQ(other.wait().exitCode, 0);
  }
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait().exitCode, 0);
  first.reset();
  {
    SCOPED_TRACE("after the first has gone");
    BackgroundProcess next({KT_HOST_PATH, "--offscreen", kt::test::kBuiltPane}, environment());
    EXPECT_TRUE(setUp(next, prefsPath())) << next.wait().err;
    next.signal(SIGTERM);
    ProcessResult r = next.wait();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
  }
}

// A squatter on the pane's name, listening with a backlog it has filled itself so that a blocking
// connect would wait for ever: the host starts anyway, no slower than by a second. Another user
// can take only the abstract socket the name would be without the runtime folder, which the host
// does not look at; the user's own process (a host that hangs) is given up on, once said. Without
// a runtime folder there is no single instance, said once, and a second start shows its own.
TEST_F(PrefpaneHost, NothingOnThePanesNameHoldsTheStartBack) {
  if (auto problem = kt::test::sessionRuntimeFolderProblem(); !problem.empty()) {
    GTEST_SKIP() << problem;
  }
  auto bundle = NSBundle::bundleWithPath(kt::test::kBuiltPane);
  ASSERT_TRUE(bundle);
  const std::string name =
      SingleInstance::nameFor(*(*bundle)->stringForInfoDictionaryKey("CFBundleIdentifier"));
  const std::string own = "/run/user/" + std::to_string(::geteuid()) + "/morvanta/" + name;
  const passwd* nobody = ::getpwnam("nobody");

  // Until the host watches the preferences file, as it does once its window is up.
  auto setUpTime = [&](BackgroundProcess& host) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(kt::test::waitUntil([&] { return watchesFileAt(host.pid(), prefsPath()) || !host.running(); },
                                    kt::test::hangGuard()));
    EXPECT_TRUE(host.running()) << host.wait().err;
    return std::chrono::steady_clock::now() - start;
  };
  const std::vector<std::string> argv{KT_HOST_PATH, "--offscreen", kt::test::kBuiltPane};
  std::chrono::steady_clock::duration alone;
  {
    BackgroundProcess host(argv, environment());
    alone = setUpTime(host);
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait().exitCode, 0);
  }

  struct Case {
    const char* name;
    bool stranger;
    std::string socket, lock;  // what the squatter binds, and locks ("": nothing)
    std::string says;          // what the host says ("": nothing)
  };
  const Case cases[] = {
      {"another user", true, "@" + name, "", ""},
      {"the user's own hung process", false, own + ".socket", own + ".lock",
       "prefpane-host: the host that has this pane open takes no connection at " + own +
           ".socket; showing the pane in a window of its own\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stranger && (::geteuid() != 0 || !nobody)) {
      continue;  // needs root, to squat as nobody
    }
    std::vector<std::string> squat{"/usr/bin/python3",
                                   "-c",
                                   "import fcntl, os, socket, sys, time\n"
                                   "where, lock, user = sys.argv[1:4]\n"
                                   "if lock:\n"
                                   "    os.makedirs(os.path.dirname(lock), 0o700, exist_ok=True)\n"
                                   "    fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)\n"
                                   "    fcntl.flock(fd, fcntl.LOCK_EX)\n"
                                   "if user:\n"
                                   "    os.setgroups([])\n"
                                   "    os.setresgid(*[int(sys.argv[4])] * 3)\n"
                                   "    os.setresuid(*[int(user)] * 3)\n"
                                   "if where.startswith('@'): where = '\\0' + where[1:]\n"
                                   "s = socket.socket(socket.AF_UNIX)\n"
                                   "s.bind(where)\n"
                                   "s.listen(0)\n"
                                   "queued = []\n"
                                   "while True:\n"
                                   "    c = socket.socket(socket.AF_UNIX)\n"
                                   "    c.setblocking(False)\n"
                                   "    try: c.connect(where)\n"
                                   "    except BlockingIOError: break\n"
                                   "    queued.append(c)\n"
                                   "os.write(3, b'full\\n')\n"
                                   "while True: time.sleep(3600)\n",
                                   c.socket,
                                   c.lock,
                                   c.stranger ? std::to_string(nobody->pw_uid) : "",
                                   c.stranger ? std::to_string(nobody->pw_gid) : ""};
    BackgroundProcess squatter(squat, {}, 3);
    ASSERT_EQ(squatter.readLine(kt::test::hangGuard()), "full") << squatter.wait().err;

    BackgroundProcess host(argv, environment());
    EXPECT_LT(setUpTime(host), alone + std::chrono::seconds(1));
    host.signal(SIGTERM);
    ProcessResult r = host.wait();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, c.says);
    squatter.signal(SIGKILL);
    squatter.wait();
    ::unlink((own + ".socket").c_str());
  }
  {
    SCOPED_TRACE("no runtime folder");
    if (::geteuid() != 0) {
      return;  // needs root, to hide the runtime folder in a mount namespace
    }
    // The hosts see an empty /run/user of their own.
    std::vector<std::string> hidden{"/usr/bin/unshare",
                                    "--mount",
                                    "--propagation",
                                    "private",
                                    "sh",
                                    "-c",
                                    "mount -t tmpfs tmpfs /run/user && exec \"$@\"",
                                    "sh"};
    hidden.insert(hidden.end(), argv.begin(), argv.end());
    BackgroundProcess first(hidden, environment());
    setUpTime(first);
    BackgroundProcess second(hidden, environment());
    EXPECT_TRUE(
        kt::test::waitUntil([&] { return watchesFileAt(second.pid(), prefsPath()) || !second.running(); },
                            kt::test::hangGuard()));
    EXPECT_TRUE(first.running() && second.running()) << second.wait().err;
    for (BackgroundProcess* host : {&first, &second}) {
      host->signal(SIGTERM);
      ProcessResult r = host->wait();
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.err,
                "prefpane-host: cannot see whether it runs already, which needs the user's runtime folder: "
                "there is no runtime folder /run/user/" +
                    std::to_string(::geteuid()) + "; showing the pane in a window of its own\n");
    }
  }
}

// -- A real display -------------------------------------------------------------------------------

// A Wayland session without X: the host runs on Wayland natively, also where the desktop is
// GNOME, for which Qt picks X11 first; without Qt's Wayland platform it says so in one line.
TEST_F(PrefpaneHost, OnAWaylandDisplayWithoutXThePaneOpens) {
  kt::test::Weston weston;
  if (!weston.problem().empty()) {
    GTEST_SKIP() << weston.problem();
  }
  TempDir noPlugins;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"a Wayland session", {}, 0, ""},
      {"GNOME on Wayland", {{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, 0, ""},
      {"no Qt platform installed",
       {{"QT_QPA_PLATFORM_PLUGIN_PATH", noPlugins.path()}},
       1,
       "prefpane-host: no display to show the pane on: Qt's Wayland platform is not installed (the package "
       "qt6-wayland holds it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = c.env;
    // Qt's Wayland platform loads the graphics driver's EGL, which (with libwayland-client)
    // leaves memory at exit from a library unloaded by then: no suppression can name it.
    env.insert({{"LSAN_OPTIONS", "detect_leaks=0"},
                {"DISPLAY", ""},
                {"XDG_SESSION_TYPE", "wayland"},
                {"XDG_RUNTIME_DIR", weston.runtimeFolder()},
                {"WAYLAND_DISPLAY", weston.display()},
                {"QT_QPA_PLATFORM", ""}});
    const std::string shot = runtime_ / "wayland.png";
    fs::remove(shot);
    ProcessResult r = host({"--screenshot", shot, kt::test::kBuiltPane}, env);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    EXPECT_EQ(r.termSignal, 0) << "Qt aborted: " << r.err;
    if (c.status == 0) {
      EXPECT_TRUE(QImage(QString::fromStdString(shot)).width() > 0) << "no screenshot";
    } else {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

TEST_F(PrefpaneHost, OnARealDisplayAClickThroughQtWritesTheFile) {
  Xvfb x;
  if (!x.problem().empty()) {
    GTEST_SKIP() << x.problem();
  }
  std::string shot = home_.home() + "/window.png";
  ProcessResult r = host({"--click", "menuVisibleChk", "--screenshot", shot, "--dump", kt::test::kBuiltPane},
                         {{"DISPLAY", x.display()}, {"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", ""}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  QJsonObject state = parse(r.out);
  EXPECT_EQ(outlet(state, "menuVisibleChk")["state"], 0);
  EXPECT_EQ(readPrefs()["HideStatusMenu"], true);
  QJsonObject window = state["window"].toObject();
  EXPECT_EQ(QImage(QString::fromStdString(shot)).size(),
            QSize(window["width"].toInt(), window["height"].toInt()));
}

// With a display and nobody scripting it, an unusable bundle's reason is shown in the window,
// which stays up until closed; the status is still 1.
TEST_F(PrefpaneHost, OnARealDisplayAnUnusableBundleShowsItsReasonInAWindow) {
  Xvfb x;
  if (!x.problem().empty()) {
    GTEST_SKIP() << x.problem();
  }
  if (!kt::test::exists("/usr/bin/xwininfo")) {
    GTEST_SKIP() << "xwininfo (x11-utils) is not installed to find the window";
  }
  PaneBundleCopy bundle;
  fs::remove(bundle.resource("PrefPane.ui"));
  std::map<std::string, std::string> env{
      {"DISPLAY", x.display()}, {"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", ""}};
  BackgroundProcess running({KT_HOST_PATH, bundle.path()}, environment(env));
  auto windowShown = [&] {
    auto tree = kt::test::runProcess({"/usr/bin/xwininfo", "-root", "-tree"}, env);
    return tree.out.find("\"Morvanta Tablet\"") != std::string::npos;
  };
  EXPECT_TRUE(
      kt::test::waitUntil([&] { return windowShown() || !running.running(); }, kt::test::hangGuard()));
  EXPECT_TRUE(running.running()) << "the host left instead of showing the reason";
  running.signal(SIGTERM);
  ProcessResult r = running.wait();
  EXPECT_EQ(r.exitCode, 1) << "signal " << r.termSignal << ": " << r.err;
  EXPECT_NE(r.err.find("prefpane-host: " + bundle.resource("PrefPane.ui") + ": cannot open the view layout"),
            std::string::npos)
      << r.err;
}

// The windows on an X display as xwininfo lists the root's children: top-most first, each
// "<id> "<title>": ...".
class XWindows {
 public:
  explicit XWindows(std::map<std::string, std::string> env) : env_(std::move(env)) {}

  static std::optional<std::string> missingTools() {
    for (const char* tool : {"/usr/bin/xwininfo", "/usr/bin/xprop"}) {
      if (!kt::test::exists(tool)) {
        return std::string(tool) + " (x11-utils) is not installed";
      }
    }
    return std::nullopt;
  }

  // The ids of the windows with this title, top-most first.
  std::vector<std::string> titled(const std::string& title) const {
    std::vector<std::string> ids;
    for (const auto& [id, name] : list()) {
      if (name == title) {
        ids.push_back(id);
      }
    }
    return ids;
  }

  // Every window's title, top-most first.
  std::vector<std::string> titles() const {
    std::vector<std::string> names;
    for (const auto& window : list()) {
      names.push_back(window.second);
    }
    return names;
  }

  // A property as xprop prints it.
  std::string property(const std::string& id, const std::string& name) const {
    return kt::test::runProcess({"/usr/bin/xprop", "-id", id, "-notype", name}, env_).out;
  }
  // A property of 32-bit numbers, in decimal.
  std::string numbers(const std::string& id, const std::string& name) const {
    return kt::test::runProcess({"/usr/bin/xprop", "-id", id, "-notype", "-f", name, "32c", name}, env_).out;
  }

 private:
  // (id, title) of each window with a title.
  std::vector<std::pair<std::string, std::string>> list() const {
    std::vector<std::pair<std::string, std::string>> windows;
    std::istringstream tree(kt::test::runProcess({"/usr/bin/xwininfo", "-root", "-tree"}, env_).out);
    std::string line;
    while (std::getline(tree, line)) {
      auto open = line.find(" \""), close = line.find("\":");
      if (open != std::string::npos && close != std::string::npos && close > open) {
        std::istringstream words(line);
        std::string id;
        words >> id;
        windows.emplace_back(id, line.substr(open + 2, close - open - 2));
      }
    }
    return windows;
  }

  std::map<std::string, std::string> env_;
};

// The host on a real display, with its window up and scripted to stay a while; ended in the
// destructor.
class HostOnXvfb {
 public:
  HostOnXvfb(const PrefpaneHost& test, const std::string& display, std::vector<std::string> args,
             std::map<std::string, std::string> env = {})
      : env_{{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", ""}} {
    env.insert(env_.begin(), env_.end());
    args.insert(args.begin(), KT_HOST_PATH);
    running_ = std::make_unique<BackgroundProcess>(args, test.hostEnvironment(env));
  }
  ~HostOnXvfb() {
    running_->signal(SIGTERM);
    running_->wait();
  }
  BackgroundProcess& process() { return *running_; }
  const std::map<std::string, std::string>& env() const { return env_; }

  // The ids of its windows of this title once there are `count` of them, top-most first.
  std::vector<std::string> windows(const std::string& title, std::size_t count = 1) {
    XWindows x(env_);
    std::vector<std::string> ids;
    kt::test::waitUntil(
        [&] {
          ids = x.titled(title);
          return ids.size() >= count || !running_->running();
        },
        kt::test::hangGuard());
    return ids;
  }

 private:
  std::map<std::string, std::string> env_;
  std::unique_ptr<BackgroundProcess> running_;
};

const char kSheetTitle[] = "Do you want to uninstall the tablet software?";

// The sheet hangs on the pane's window for the window manager: transient for it, modal, a dialog
// with nothing to minimise or maximise it; and the pane's window has one size.
TEST_F(PrefpaneHost, OnARealDisplayTheSheetBelongsToThePaneWindow) {
  Xvfb x;
  if (!x.problem().empty()) {
    GTEST_SKIP() << x.problem();
  }
  if (auto missing = XWindows::missingTools()) {
    GTEST_SKIP() << *missing;
  }
  HostOnXvfb host(*this, x.display(),
                  {"--click", "uninstallButton", "--settle", "600000", kt::test::kBuiltPane});
  auto sheets = host.windows(kSheetTitle);
  auto panes = host.windows("Morvanta Tablet");
  ASSERT_EQ(sheets.size(), 1u) << host.process().wait().err;
  ASSERT_EQ(panes.size(), 1u);
  XWindows windows(host.env());

  EXPECT_NE(windows.property(sheets[0], "WM_TRANSIENT_FOR").find(panes[0]), std::string::npos);
  EXPECT_NE(windows.property(sheets[0], "_NET_WM_STATE").find("_NET_WM_STATE_MODAL"), std::string::npos);
  EXPECT_NE(windows.property(sheets[0], "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG"),
            std::string::npos);
  // The Motif hints: flags, functions, decorations; minimise and maximise are 0x8 and 0x10 among
  // the functions, 0x20 and 0x40 among the decorations.
  unsigned long flags = 0, functions = 0, decorations = 0;
  const std::string motif = windows.numbers(sheets[0], "_MOTIF_WM_HINTS");
  ASSERT_EQ(std::sscanf(motif.c_str(), "_MOTIF_WM_HINTS = %lu, %lu, %lu", &flags, &functions, &decorations),
            3)
      << motif;
  EXPECT_EQ(functions & 0x18, 0u) << motif;
  EXPECT_EQ(decorations & 0x60, 0u) << motif;

  const std::string hints = windows.property(panes[0], "WM_NORMAL_HINTS");
  auto sizeAfter = [&](const std::string& what) {
    auto at = hints.find(what);
    return at == std::string::npos ? std::string()
                                   : hints.substr(at + what.size(), hints.find('\n', at) - at - what.size());
  };
  EXPECT_NE(sizeAfter("program specified minimum size: "), "") << hints;
  EXPECT_EQ(sizeAfter("program specified minimum size: "), sizeAfter("program specified maximum size: "))
      << hints;
}

// Writes a square PNG of one colour.
void writeIcon(const std::string& path, int size, QRgb colour) {
  fs::create_directories(fs::path(path).parent_path());
  QImage icon(size, size, QImage::Format_ARGB32);
  icon.fill(colour);
  ASSERT_TRUE(icon.save(QString::fromStdString(path), "PNG"));
}

// The window's icon as the window manager gets it (_NET_WM_ICON: width, height, then ARGB
// pixels): the theme's icon named by the bundle identifier when one is installed, else the
// pane's banner.
TEST_F(PrefpaneHost, OnARealDisplayTheWindowHasThePanesIcon) {
  Xvfb x;
  if (!x.problem().empty()) {
    GTEST_SKIP() << x.problem();
  }
  if (auto missing = XWindows::missingTools()) {
    GTEST_SKIP() << *missing;
  }
  const std::string data = home_.home() + "/.local/share";
  struct Case {
    const char* name;
    bool installed;
    std::string starts;  // how _NET_WM_ICON starts
  };
  const Case cases[] = {
      {"none installed", false, "_NET_WM_ICON = 600, 72, "},
      {"installed in the theme", true, "_NET_WM_ICON = 48, 48, 4294901760, 4294901760"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installed) {
      writeIcon(data + "/icons/hicolor/48x48/apps/com.keltorn.Morvanta.prefpane.png", 48, qRgb(255, 0, 0));
    }
    HostOnXvfb host(*this, x.display(), {"--settle", "600000", kt::test::kBuiltPane},
                    {{"XDG_DATA_HOME", data}, {"XDG_DATA_DIRS", "/usr/share"}});
    auto panes = host.windows("Morvanta Tablet");
    ASSERT_EQ(panes.size(), 1u) << host.process().wait().err;
    const std::string icon = XWindows(host.env()).numbers(panes[0], "_NET_WM_ICON");
    EXPECT_EQ(icon.rfind(c.starts, 0), 0u) << icon.substr(0, 120);
  }
}

// Opening the pane again raises the window of the host that has it open, over another pane's
// window that was shown after it, and the second start leaves at once.
TEST_F(PrefpaneHost, OnARealDisplayOpeningThePaneAgainRaisesItsWindow) {
  if (auto problem = kt::test::sessionRuntimeFolderProblem(); !problem.empty()) {
    GTEST_SKIP() << problem;
  }
  Xvfb x;
  if (!x.problem().empty()) {
    GTEST_SKIP() << x.problem();
  }
  if (auto missing = XWindows::missingTools()) {
    GTEST_SKIP() << *missing;
  }
  PaneBundleCopy other;
  other.editInfo([](NSMutableDictionary& info) {
    info.setObject("com.example.other.prefpane", "CFBundleIdentifier");
    info.setObject("Other Pane", "CFBundleName");
  });
  HostOnXvfb first(*this, x.display(), {kt::test::kBuiltPane});
  ASSERT_EQ(first.windows("Morvanta Tablet").size(), 1u) << first.process().wait().err;
  HostOnXvfb over(*this, x.display(), {other.path()});
  ASSERT_EQ(over.windows("Other Pane").size(), 1u) << over.process().wait().err;
  XWindows windows(first.env());
  // Whether the first window titled `top` is listed before the first titled `bottom`.
  auto above = [&](const std::string& top, const std::string& bottom) {
    std::vector<std::string> order = windows.titles();
    auto a = std::find(order.begin(), order.end(), top), b = std::find(order.begin(), order.end(), bottom);
    return a != order.end() && a < b;
  };
  ASSERT_TRUE(above("Other Pane", "Morvanta Tablet"));

  ProcessResult again =
      kt::test::runProcess({KT_HOST_PATH, kt::test::kBuiltPane}, hostEnvironment(first.env()));
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(
      kt::test::waitUntil([&] { return above("Morvanta Tablet", "Other Pane"); }, kt::test::hangGuard()));
  EXPECT_EQ(windows.titled("Morvanta Tablet").size(), 1u);
}

}  // namespace
