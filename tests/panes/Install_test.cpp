// What cmake --install leaves: a tree that still runs after it is moved, whose programs find
// their libraries and the system root from where they lie.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using kt::test::TempDir;

const std::string kTitle = "Morvanta Tablet";

class MovedInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    auto install =
        kt::test::runProcess({KT_CMAKE_COMMAND, "--install", KT_TEST_BINARY_DIR, "--prefix", top_ / "first"});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    fs::rename(top_ / "first", prefix());
  }

  std::string prefix() const { return top_ / "moved"; }
  std::string bundle() const {
    return prefix() + "/" + KT_SYSTEM_ROOT_DIR + "/Library/PreferencePanes/" + kTitle + ".prefPane";
  }
  // As a user's environment has it: no KT_SYSTEM_ROOT (the tests' own is emptied).
  kt::test::ProcessResult run(std::vector<std::string> argv,
                              std::map<std::string, std::string> env = {}) const {
    env.emplace("HOME", home_.path());
    env.emplace("KT_SYSTEM_ROOT", "");
    return kt::test::runProcess(argv, env);
  }

  TempDir top_;
  TempDir home_;
};

TEST_F(MovedInstall, KtprefsWritesAndReads) {
  auto write = run({prefix() + "/bin/ktprefs", "write", "Tablet", "HideStatusMenu", "--bool", "true"});
  ASSERT_EQ(write.exitCode, 0) << write.err;
  auto read = run({prefix() + "/bin/ktprefs", "read", "Tablet", "HideStatusMenu"});
  EXPECT_EQ(read.exitCode, 0) << read.err;
  EXPECT_EQ(read.out, "true\n");
}

// The pane's uninstall names the script of the moved tree: the system root was found from the
// installed library, not from where the tree was first put.
TEST_F(MovedInstall, HostShowsThePaneAndItsUninstallNamesTheMovedScript) {
  std::string host = prefix() + "/bin/prefpane-host";
  if (!kt::test::exists(host)) {
    GTEST_SKIP() << "this build has no host";
  }
  std::string log = home_ / "authorization.log";
  auto shown = run({host, "--offscreen", "--click", "uninstallButton", "--sheet-answer", "1001", "--settle",
                    "200", "--dump", bundle()},
                   {{"KT_AUTHORIZATION", "grant,exec-fail"}, {"KT_AUTHORIZATION_LOG", log}});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find("menuVisibleChk"), std::string::npos) << shown.out;
  std::string script = fs::weakly_canonical(bundle() + "/Contents/Resources/uninstall.sh").string();
  EXPECT_NE(kt::test::readFile(log).find("arguments=[\"" + script + "\"]"), std::string::npos)
      << kt::test::readFile(log);
}

}  // namespace
