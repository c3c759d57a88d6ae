#include "AppKit/NSWorkspace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kt::test::exists;
using kt::test::readFile;
using kt::test::runInChild;
using kt::test::ScopedTempHome;
using kt::test::TempDir;
using kt::test::waitUntil;

const std::string kEditorPath = "/Applications/Morvanta Tablet.app";

// Installs the built sample editor under the temporary system root.
std::string installEditor(const ScopedTempHome& home) {
  std::string app = home.systemRoot() + kEditorPath;
  fs::create_directories(home.systemRoot() + "/Applications");
  fs::copy(KT_EDITOR_APP_DIR, app, fs::copy_options::recursive);
  return app;
}

// The editor's line "pid=1 sid=1 stdin=... fds=0,1,2" as a map.
std::map<std::string, std::string> fieldsOf(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    auto eq = word.find('=');
    fields[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
  }
  return fields;
}

// Catches a launch that leaves the application in the host's session (a terminal's ^C reaches
// it), hands it the host's open files or streams, or leaves a zombie behind.
TEST(NSWorkspace, LaunchesTheApplicationDetachedAndReapsIt) {
  runInChild(
      [] {
        ScopedTempHome home;
        installEditor(home);
        TempDir logs;
        std::string log = logs / "editor.log";
        ::setenv("KT_EDITOR_LOG", log.c_str(), 1);
        int inheritable = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
        ASSERT_GE(inheritable, 3);

        ASSERT_TRUE(NSWorkspace::sharedWorkspace().launchApplication(kEditorPath));
        ASSERT_TRUE(waitUntil([&] { return readFile(log).find('\n') != std::string::npos; }));
        auto fields = fieldsOf(readFile(log));
        EXPECT_EQ(fields["sid"], fields["pid"]) << readFile(log);
        EXPECT_EQ(fields["stdin"], "/dev/null");
        EXPECT_EQ(fields["stdout"], "/dev/null");
        EXPECT_EQ(fields["stderr"], "/dev/null");
        EXPECT_EQ(fields["fds"], "0,1,2");
        EXPECT_NE(fields["pid"], std::to_string(::getpid()));

        // A zombie keeps its /proc entry until someone waits for it; the run loop does.
        std::string proc = "/proc/" + fields["pid"];
        EXPECT_TRUE(waitUntil([&] { return !exists(proc); })) << "the editor was not reaped";
        ::close(inheritable);
      },
      kt::test::hangGuard(std::chrono::seconds(30)));
}

TEST(NSWorkspace, AnswersFalseForWhatCannotBeStarted) {
  struct Case {
    const char* name;
    std::function<void(const std::string& app)> spoil;
  };
  const Case cases[] = {
      {"not installed", [](const std::string& app) { fs::remove_all(app); }},
      {"executable missing", [](const std::string& app) { fs::remove_all(app + "/Contents/Linux"); }},
      {"executable not executable",
       [](const std::string& app) {
         for (auto& entry : fs::directory_iterator(app + "/Contents/Linux")) {
           ::chmod(entry.path().c_str(), 0644);
         }
       }},
      {"no Info.plist", [](const std::string& app) { fs::remove(app + "/Contents/Info.plist"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runInChild([&] {
      ScopedTempHome home;
      c.spoil(installEditor(home));
      TempDir logs;
      ::setenv("KT_EDITOR_LOG", (logs / "editor.log").c_str(), 1);
      EXPECT_FALSE(NSWorkspace::sharedWorkspace().launchApplication(kEditorPath));
      EXPECT_FALSE(exists(logs / "editor.log"));
    });
  }
}

// The path names the application as the system sees it; only the system root makes it ours.
TEST(NSWorkspace, ResolvesThePathUnderTheSystemRoot) {
  runInChild([] {
    ScopedTempHome home;
    std::string app = installEditor(home);
    TempDir logs;
    ::setenv("KT_EDITOR_LOG", (logs / "editor.log").c_str(), 1);
    EXPECT_FALSE(NSWorkspace::sharedWorkspace().launchApplication(app));  // root + root + path
    EXPECT_TRUE(NSWorkspace::sharedWorkspace().launchApplication(kEditorPath));
    EXPECT_TRUE(waitUntil([&] { return exists(logs / "editor.log"); }));
  });
}

}  // namespace
