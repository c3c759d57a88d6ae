// morvanta-status as a process, on a real X server (Xvfb) and a private session bus with a
// status-notifier watcher of the tests' own, in a HOME and a system root of its own. The item is
// seen as the desktop sees it: registered with the watcher, its bus name gone when it hides.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "PaneBundle.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kt::test::BackgroundProcess;
using kt::test::ProcessResult;
using kt::test::ScopedTempHome;
using kt::test::TempDir;
using kt::test::Xvfb;

const std::string kStatus = KT_STATUS_PATH;
const std::string kHost = KT_HOST_PATH;
const std::string kKtprefs = KT_KTPREFS_PATH;
const std::string kWatcher = KT_SNI_WATCHER_PATH;

// Reads lines until one starts with `wanted`; what was read goes into `seen` for the message.
std::optional<std::string> lineStartingWith(BackgroundProcess& process, const std::string& wanted,
                                            std::string& seen) {
  auto deadline = std::chrono::steady_clock::now() + kt::test::hangGuard();
  while (std::chrono::steady_clock::now() < deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = process.readLine(left);
    if (!line) {
      return std::nullopt;
    }
    seen += *line + "\n";
    if (line->starts_with(wanted)) {
      return line;
    }
  }
  return std::nullopt;
}

// The next dump line whose icon is `icon` ("shown" or "hidden").
std::optional<QJsonObject> stateWithIcon(BackgroundProcess& status, const std::string& icon,
                                         std::string& seen) {
  auto deadline = std::chrono::steady_clock::now() + kt::test::hangGuard();
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = lineStartingWith(status, "{", seen);
    if (!line) {
      return std::nullopt;
    }
    QJsonObject state = QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object();
    if (state["icon"].toString().toStdString() == icon) {
      return state;
    }
  }
  return std::nullopt;
}

// A session bus of its own (dbus-daemon), gone with this.
class SessionBus {
 public:
  SessionBus() {
    if (!kt::test::exists("/usr/bin/dbus-daemon")) {
      return;
    }
    daemon_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + dir_ / "bus", "--print-address=3"},
        std::map<std::string, std::string>{}, 3);
    address_ = daemon_->readLine(kt::test::hangGuard()).value_or("");
  }
  ~SessionBus() {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      daemon_->wait();
    }
  }
  // Empty when dbus-daemon is not installed.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> daemon_;
  std::string address_;
};

class MorvantaStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_.problem().empty()) {
      GTEST_SKIP() << x_.problem();
    }
    if (!kt::test::exists("/usr/bin/dbus-daemon")) {
      GTEST_SKIP() << "dbus-daemon (Debian's dbus-daemon) is not installed";
    }
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    // Nothing of the machine's desktop may choose how the icon is shown.
    desktop_ = {{"DISPLAY", x_.display()},
                {"WAYLAND_DISPLAY", ""},
                {"QT_QPA_PLATFORM", "xcb"},
                {"QT_QPA_PLATFORMTHEME", ""},
                {"XDG_CURRENT_DESKTOP", ""},
                {"DESKTOP_SESSION", ""},
                {"XDG_RUNTIME_DIR", runtime_.path()},
                {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
  }

  // The tests' watcher, once it owns its name.
  std::unique_ptr<BackgroundProcess> startWatcher() {
    auto watcher = std::make_unique<BackgroundProcess>(std::vector<std::string>{kWatcher}, desktop_, 1);
    std::string seen;
    EXPECT_TRUE(lineStartingWith(*watcher, "ready", seen)) << seen << watcher->wait().err;
    return watcher;
  }

  std::unique_ptr<BackgroundProcess> startStatus(std::vector<std::string> args) {
    args.insert(args.begin(), {kStatus, "--dump", "--pane", kt::test::kBuiltPane});
    return std::make_unique<BackgroundProcess>(args, desktop_, 1);
  }

  ProcessResult run(std::vector<std::string> argv) { return kt::test::runProcess(argv, desktop_); }

  Xvfb x_;
  SessionBus bus_;
  TempDir runtime_;
  ScopedTempHome home_;
  std::map<std::string, std::string> desktop_;
};

// One way of turning the status menu off and then on again, as the user or a script does it.
struct Switch {
  const char* name;
  std::vector<std::string> hide;
  std::vector<std::string> show;
};

void PrintTo(const Switch& s, std::ostream* os) {
  *os << s.name;
}

class MorvantaStatusSwitch : public MorvantaStatus, public ::testing::WithParamInterface<Switch> {};

// The icon leaves the desktop's status area as soon as the choice is saved and comes back when
// it is undone; a store that missed a reload, or an icon hidden without leaving the bus, fails.
TEST_P(MorvantaStatusSwitch, TheItemGoesAwayAndComesBack) {
  auto watcher = startWatcher();
  auto status = startStatus({});
  std::string seen, bus;
  ASSERT_TRUE(stateWithIcon(*status, "shown", seen)) << seen << status->wait().err;
  auto item = lineStartingWith(*watcher, "registered ", bus);
  ASSERT_TRUE(item) << bus;

  ProcessResult hidden = run(GetParam().hide);
  ASSERT_EQ(hidden.exitCode, 0) << hidden.err;
  auto state = stateWithIcon(*status, "hidden", seen);
  ASSERT_TRUE(state) << seen;
  EXPECT_EQ((*state)["HideStatusMenu"], true);
  const std::string name = item->substr(std::string("registered ").size());
  EXPECT_TRUE(lineStartingWith(*watcher, "unregistered " + name, bus)) << bus;

  ProcessResult shown = run(GetParam().show);
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  state = stateWithIcon(*status, "shown", seen);
  ASSERT_TRUE(state) << seen;
  EXPECT_EQ((*state)["HideStatusMenu"], false);
  EXPECT_TRUE(lineStartingWith(*watcher, "registered ", bus)) << bus;
}

// Each click reads the box from the file first, so the same click turns it off, then on.
const std::vector<std::string> kClick = {kHost,    "--offscreen",       "--click", "menuVisibleChk",
                                         "--dump", kt::test::kBuiltPane};

INSTANTIATE_TEST_SUITE_P(
    Writers, MorvantaStatusSwitch,
    ::testing::Values(Switch{"PanesCheckBox", kClick, kClick},
                      Switch{"KtprefsWrite",
                             {kKtprefs, "write", "--bool", "Tablet", "HideStatusMenu", "true"},
                             {kKtprefs, "write", "--bool", "Tablet", "HideStatusMenu", "false"}}),
    [](const ::testing::TestParamInfo<Switch>& info) { return std::string(info.param.name); });

// The menu's own Hide records the choice, as the pane's box would: the pane then shows the box
// off, and turning it on brings the icon back to the same, still running, program.
TEST_F(MorvantaStatus, HidingFromItsOwnMenuIsUndoneByThePanesBox) {
  auto watcher = startWatcher();
  auto status = startStatus({"--choose", "hide"});
  std::string seen;
  auto state = stateWithIcon(*status, "hidden", seen);
  ASSERT_TRUE(state) << seen << status->wait().err;
  EXPECT_EQ((*state)["HideStatusMenu"], true);
  ProcessResult read = run({kKtprefs, "read", "Tablet", "HideStatusMenu"});
  EXPECT_EQ(read.out, "true\n") << read.err;

  ProcessResult clicked = run(kClick);
  ASSERT_EQ(clicked.exitCode, 0) << clicked.err;
  EXPECT_NE(clicked.out.find(R"("state": 1)"), std::string::npos)
      << "the box did not turn on: " << clicked.out;
  state = stateWithIcon(*status, "shown", seen);
  ASSERT_TRUE(state) << seen;
  EXPECT_EQ((*state)["HideStatusMenu"], false);
}

// A stored true keeps the icon off the desktop from the start, and the menu is the product's.
TEST_F(MorvantaStatus, StartsHiddenWhenTheStoredChoiceSaysSo) {
  ASSERT_EQ(run({kKtprefs, "write", "--bool", "Tablet", "HideStatusMenu", "true"}).exitCode, 0);
  auto watcher = startWatcher();
  auto status = startStatus({"--exit-after", "0"});
  std::string seen;
  auto state = stateWithIcon(*status, "hidden", seen);
  ASSERT_TRUE(state) << seen;
  EXPECT_EQ(QJsonDocument((*state)["menu"].toArray()).toJson(QJsonDocument::Compact),
            R"(["Morvanta Tablet","Open Preferences…","Hide Status Menu"])");
  ProcessResult r = status->wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  watcher->signal(SIGTERM);
  EXPECT_EQ(watcher->wait().out.find("registered"), std::string::npos);
}

// The menu speaks the language the pane does, chosen from the environment the same way; the
// product's title is a name and stays as it is.
TEST_F(MorvantaStatus, TheMenuSpeaksTheUsersLanguage) {
  const std::pair<std::map<std::string, std::string>, const char*> cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, R"(["Morvanta Tablet","Einstellungen öffnen …","Statusmenü ausblenden"])"},
      {{{"LANG", "fr_FR.UTF-8"}},
       R"(["Morvanta Tablet","Ouvrir les préférences…","Masquer le menu d’état"])"},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "en:de"}},
       R"(["Morvanta Tablet","Open Preferences…","Hide Status Menu"])"},
      {{{"LANG", "pt_BR.UTF-8"}}, R"(["Morvanta Tablet","Open Preferences…","Hide Status Menu"])"},
  };
  for (const auto& [language, menu] : cases) {
    SCOPED_TRACE(menu);
    for (const auto& [name, value] : language) {
      desktop_[name] = value;
    }
    auto status = startStatus({"--exit-after", "0"});
    std::string seen;
    auto state = stateWithIcon(*status, "shown", seen);
    ASSERT_TRUE(state) << seen;
    EXPECT_EQ(QJsonDocument((*state)["menu"].toArray()).toJson(QJsonDocument::Compact).toStdString(), menu);
    // Gone before the next one starts, which would otherwise find it running.
    EXPECT_EQ(status->wait().exitCode, 0);
    desktop_.erase("LANGUAGE");
  }
}

// Without a watcher or a tray, the program says so once, however often the choice changes, and
// keeps running.
TEST_F(MorvantaStatus, SaysOnceWhenTheDesktopHasNoStatusArea) {
  auto status = startStatus({});
  std::string seen;
  ASSERT_TRUE(stateWithIcon(*status, "shown", seen)) << seen;
  ASSERT_EQ(run({kKtprefs, "write", "--bool", "Tablet", "HideStatusMenu", "true"}).exitCode, 0);
  ASSERT_TRUE(stateWithIcon(*status, "hidden", seen)) << seen;
  ASSERT_EQ(run({kKtprefs, "write", "--bool", "Tablet", "HideStatusMenu", "false"}).exitCode, 0);
  ASSERT_TRUE(stateWithIcon(*status, "shown", seen)) << seen;
  EXPECT_TRUE(status->running());
  status->signal(SIGTERM);
  ProcessResult r = status->wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string said = "the desktop has no status area";
  auto first = r.err.find(said);
  EXPECT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(said, first + 1), std::string::npos) << r.err;
}

// A second start for the same brand, user and home folder leaves the first one's icon alone and
// ends; another home folder is another user's choice and gets a menu of its own.
TEST_F(MorvantaStatus, OneStatusMenuPerHomeFolder) {
  if (auto problem = kt::test::sessionRuntimeFolderProblem(); !problem.empty()) {
    GTEST_SKIP() << problem;
  }
  auto first = startStatus({});
  std::string seen;
  ASSERT_TRUE(stateWithIcon(*first, "shown", seen)) << seen;

  ProcessResult second = run({kStatus, "--dump", "--pane", kt::test::kBuiltPane});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_NE(second.err.find("the status menu of Tablet is running already"), std::string::npos) << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(first->running());

  TempDir otherHome;
  desktop_["HOME"] = otherHome.path();
  auto other = startStatus({"--exit-after", "0"});
  ASSERT_TRUE(stateWithIcon(*other, "shown", seen)) << seen;
  EXPECT_EQ(other->wait().exitCode, 0);
}

// The processes whose command line names `program`.
std::vector<pid_t> processesRunning(const std::string& program) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string cmdline = kt::test::readFile(entry.path() / "cmdline");
    if (cmdline.find(program) != std::string::npos) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// A stand-in for the host that notes what it was given and stays until it is ended.
class FakeHost {
 public:
  explicit FakeHost(std::string path) : path_(std::move(path)) {
    kt::test::writeFile(path_, "#!/bin/sh\necho \"$*\" >> \"$0.log\"\nsleep 120\n", 0755);
  }
  const std::string& path() const { return path_; }
  // Ends the stand-ins that run; answers how many there were.
  size_t endAll() const {
    std::vector<pid_t> running = processesRunning(path_);
    for (pid_t pid : running) {
      ::kill(pid, SIGKILL);
    }
    return running.size();
  }
  // One line per start: what it was given.
  std::string log() const {
    EXPECT_TRUE(kt::test::waitUntil([&] { return kt::test::exists(path_ + ".log"); }));
    return kt::test::readFile(path_ + ".log");
  }

 private:
  std::string path_;
};

// Runs morvanta-status to its end; what it dumped.
std::string dumpedUntilItEnds(BackgroundProcess& status) {
  std::string dumped;
  while (auto line = status.readLine(kt::test::hangGuard())) {
    dumped += *line + "\n";
  }
  return dumped;
}

// "Open Preferences…" starts the host with the pane; chosen again while that host runs, it
// starts no second one.
TEST_F(MorvantaStatus, OpenPreferencesStartsOneHostAtATime) {
  TempDir dir;
  FakeHost fakeHost(dir / "fake-host");
  auto status = startStatus(
      {"--host", fakeHost.path(), "--choose", "preferences", "--choose", "preferences", "--exit-after", "0"});
  std::string dumped = dumpedUntilItEnds(*status);
  ProcessResult r = status->wait();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(dumped.find(R"("preferencesOpen":true)"), std::string::npos) << dumped;
  // posix_spawn returns once the child runs the script, so every start has happened by now.
  ASSERT_EQ(fakeHost.endAll(), 1u);
  EXPECT_EQ(fakeHost.log(), kt::test::kBuiltPane + "\n");
}

// The program copied under prefix as an install lays it out: in bin, finding the private
// libraries in their folder under the prefix through its run path.
fs::path installUnder(const fs::path& prefix) {
  const fs::path program = prefix / "bin/morvanta-status";
  fs::create_directories(program.parent_path());
  fs::copy_file(kStatus, program);
  const fs::path libraries = prefix / KT_PRIVATE_LIBDIR;
  fs::create_directories(libraries);
  for (const fs::path library : {KT_PLATFORM_LIBRARY, KT_STORE_LIBRARY}) {
    fs::create_symlink(library, libraries / library.filename());
  }
  return program;
}

// Installed under a prefix other than the one it was built for, the program opens the pane of
// its own installation with the host beside it.
TEST_F(MorvantaStatus, AnInstallElsewhereUsesItsOwnHostAndPane) {
  TempDir prefix;
  installUnder(prefix.path());
  FakeHost fakeHost(prefix / "bin/prefpane-host");
  const fs::path pane =
      fs::path(prefix / KT_SYSTEM_ROOT_DIR) / "Library/PreferencePanes/Morvanta Tablet.prefPane";
  fs::create_directories(pane.parent_path());
  fs::create_directory_symlink(kt::test::kBuiltPane, pane);
  // The test's own system root would stand in for the installation's.
  desktop_["KT_SYSTEM_ROOT"] = "";

  BackgroundProcess status({prefix / "bin/morvanta-status", "--choose", "preferences", "--exit-after", "0"},
                           desktop_, 1);
  dumpedUntilItEnds(status);
  ProcessResult r = status.wait();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("following the preferences of"), std::string::npos) << r.err;
  ASSERT_EQ(fakeHost.endAll(), 1u);
  EXPECT_EQ(fakeHost.log(), pane.string() + "\n");
}

// Installed with its pane, the status menu goes with its package: an upgrade's new program takes
// its place, and the Uninstall (its pane or its program gone) ends it, so no icon stays behind.
TEST_F(MorvantaStatus, EndsWithItsPackageAndGivesWayToAnUpgrade) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& program, const fs::path& pane)> uninstall;
  };
  const Case cases[] = {
      {"the pane removed", [](const fs::path&, const fs::path& pane) { fs::remove_all(pane); }},
      {"the program removed", [](const fs::path& program, const fs::path&) { fs::remove(program); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir prefix;
    const fs::path program = installUnder(prefix.path());
    const fs::path pane =
        fs::path(prefix / KT_SYSTEM_ROOT_DIR) / "Library/PreferencePanes/Morvanta Tablet.prefPane";
    fs::create_directories(pane.parent_path());
    fs::copy(kt::test::kBuiltPane, pane, fs::copy_options::recursive);
    desktop_["KT_SYSTEM_ROOT"] = "";
    BackgroundProcess status({program, "--dump"}, desktop_, 1);
    std::string seen;
    ASSERT_TRUE(lineStartingWith(status, "{", seen)) << seen << status.wait().err;

    // A package upgrade renames the new program over the old one.
    fs::copy_file(kStatus, program.string() + ".dpkg-new");
    fs::rename(program.string() + ".dpkg-new", program);
    ASSERT_TRUE(lineStartingWith(status, "{", seen)) << "the upgraded program did not start: " << seen;
    EXPECT_TRUE(status.running());

    c.uninstall(program, pane);
    ProcessResult r = status.wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("is gone with its package; leaving"), std::string::npos) << r.err;
  }
}

// Run from the build tree, the pane it opens by default is the one built there.
TEST_F(MorvantaStatus, FromTheBuildTreeItUsesThePaneBuiltThere) {
  desktop_["KT_SYSTEM_ROOT"] = "";
  ProcessResult r = run({kStatus, "--exit-after", "0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("following the preferences of"), std::string::npos) << r.err;
}

// Without a session's runtime folder (under sudo, in CI) what the program says stands alone,
// without Qt's word on the folder before it.
TEST_F(MorvantaStatus, WithoutARuntimeFolderOnlyItsOwnLinesAreSaid) {
  desktop_["XDG_RUNTIME_DIR"] = "";
  ProcessResult r = run({kStatus, "--pane", "/no/such.prefPane", "--exit-after", "0"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("following the preferences of Tablet"), std::string::npos) << r.err;
  for (size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1) {
    EXPECT_EQ(r.err.compare(at, 17, "morvanta-status: "), 0) << r.err;
  }
}

TEST_F(MorvantaStatus, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string inOut, inErr;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: morvanta-status [OPTION]...\n", ""},
      {{"--version"}, 0, "morvanta-status (Morvanta) 1.", ""},
      {{"--choose", "settings"}, 2, "", "--choose takes \"preferences\" or \"hide\""},
      {{"--exit-after", "soon"}, 2, "", "--exit-after takes milliseconds"},
      {{"extra"}, 2, "", "unexpected argument \"extra\""},
  };
  // Without a display: one line and status 1, not Qt's abort.
  {
    ProcessResult r =
        kt::test::runProcess({kStatus}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("morvanta-status: no desktop to show the status menu on"), std::string::npos)
        << r.err;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> argv{kStatus};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = run(argv);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
  }
  // The manual page is made from the help: it names the defaults as installed, not the folder
  // this copy was built in.
  ProcessResult help = run({kStatus, "--help"});
  EXPECT_NE(help.out.find("\nOptions:\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\nExit status:\n"), std::string::npos) << help.out;
  const std::string buildTree = fs::path(kStatus).parent_path().parent_path().string();
  EXPECT_EQ(help.out.find(buildTree), std::string::npos) << help.out;
}

}  // namespace
