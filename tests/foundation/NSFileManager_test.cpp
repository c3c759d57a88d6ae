/*
 * Checks home directory lookup, path existence and the creation of the preferences folders against
 * the real file system. HOME is the input that ties the tests together: a scoped helper sets it,
 * the code under test works out its paths from it, and the tests then inspect what is on disk.
 * Tests that compare permission bits also depend on the process umask, which their fixture clears
 * first and puts back afterwards.
 */
#include "Foundation/NSFileManager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scoped_env.h"
#include "test_support.h"

namespace {

using kt::test::ScopedEnv;
using kt::test::TempDir;

// Gives the expected value when HOME is unusable. Trailing separators are trimmed as in the HOME
// cases, so "/home/u/" compares as "/home/u", while the size check keeps a bare "/" from becoming
// empty. A user without an entry gives an empty string.
std::string passwordDatabaseHome() {
  struct passwd* pw = ::getpwuid(::getuid());
  std::string home = pw && pw->pw_dir ? pw->pw_dir : "";
  while (home.size() > 1 && home.back() == '/') {
    home.pop_back();
  }
  return home;
}

// Masks off the file type bits so that the result compares directly with a value such as 0700.
// stat follows links, so a link reports its target's mode. A failed stat records a test failure
// and returns 0, because st starts zeroed.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(NSHomeDirectoryTest, FromHomeOrThePasswordDatabase) {
  struct Case {
    std::optional<std::string> home;
    std::string expected;  // empty: the password database's entry
  };
  const Case cases[] = {
      {"/home/someone", "/home/someone"},
      {"/home/someone/", "/home/someone"},
      {"/home/someone///", "/home/someone"},
      {"/", "/"},
      {"//", "/"},
      {std::nullopt, ""},
      {"", ""},
      {"relative/home", ""},  // not absolute: no usable home
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home ? "HOME=\"" + *c.home + "\"" : "HOME unset");
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(NSHomeDirectory(), c.expected.empty() ? passwordDatabaseHome() : c.expected);
  }
}

TEST(NSFileManagerTest, FileExistsAtPath) {
  TempDir dir;
  kt::test::writeFile(dir / "file", "x");
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "dangling").c_str()), 0);
  // A link to itself never resolves: stat gives up with ELOOP, so the path counts as missing.
  ASSERT_EQ(::symlink((dir / "loop").c_str(), (dir / "loop").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  const NSFileManager& files = NSFileManager::defaultManager();
  struct Case {
    const char* name;
    bool exists;
  };
  // Links count by their target, so "dangling" is absent although the link itself is there.
  // "file/below" fails because a regular file cannot be a parent.
  const Case cases[] = {
      {"file", true},      {"folder", true},    {"link", true},       {"fifo", true},
      {"missing", false},  {"dangling", false}, {"loop", false},      {"file/below", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files.fileExistsAtPath(dir / c.name), c.exists);
  }
  EXPECT_FALSE(files.fileExistsAtPath(""));
}

// With a umask of 077, a folder requested as 0777 would still come out 0700 and hide the mistake.
// Clearing the mask makes the mode on disk the one that was requested.
class PreferencesFolderTest : public testing::Test {
 protected:
  // The folders must be 0700 whatever the caller's umask lets through.
  void SetUp() override { oldMask_ = ::umask(0); }
  // The umask belongs to the whole process, so later tests would inherit the cleared one.
  void TearDown() override { ::umask(oldMask_); }

  kt::test::ScopedTempHome home;
  mode_t oldMask_ = 0;
};

TEST_F(PreferencesFolderTest, CreatesLibraryAndPreferencesPrivately) {
  ASSERT_TRUE(NSFileManager::defaultManager().createUserPreferencesFolderIfMissing());
  EXPECT_EQ(modeOf(home.home() + "/Library"), 0700u);
  EXPECT_EQ(modeOf(home.home() + "/Library/Preferences"), 0700u);
}

TEST_F(PreferencesFolderTest, LeavesExistingFoldersAlone) {
  ASSERT_EQ(::mkdir((home.home() + "/Library").c_str(), 0755), 0);
  ASSERT_TRUE(NSFileManager::defaultManager().createUserPreferencesFolderIfMissing());
  EXPECT_EQ(modeOf(home.home() + "/Library"), 0755u);
  EXPECT_EQ(modeOf(home.home() + "/Library/Preferences"), 0700u);
  ASSERT_TRUE(NSFileManager::defaultManager().createUserPreferencesFolderIfMissing()) << "a second call";
}

TEST_F(PreferencesFolderTest, HomeWithATrailingSeparator) {
  ScopedEnv trailing("HOME", home.home() + "/");
  ASSERT_TRUE(NSFileManager::defaultManager().createUserPreferencesFolderIfMissing());
  EXPECT_TRUE(kt::test::exists(home.home() + "/Library/Preferences"));
}

TEST_F(PreferencesFolderTest, FailsWhenAFileStandsInTheWay) {
  struct Case {
    const char* what;
    std::string file;
  };
  const Case cases[] = {
      {"a file named Library", "/Library"},
      {"a file named Preferences", "/Library/Preferences"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs an empty home: the file left at Library by the first would stop the second
    // from making its folder there.
    kt::test::ScopedTempHome fresh;
    if (c.file == "/Library/Preferences") {
      ASSERT_EQ(::mkdir((fresh.home() + "/Library").c_str(), 0700), 0);
    }
    kt::test::writeFile(fresh.home() + c.file, "not a folder");
    EXPECT_FALSE(NSFileManager::defaultManager().createUserPreferencesFolderIfMissing());
  }
}

TEST_F(PreferencesFolderTest, FollowsALinkToAFolder) {
  TempDir elsewhere;
  // mkdir on this name fails with EEXIST, so success depends on looking through the link and
  // finding a folder.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (home.home() + "/Library").c_str()), 0);
  ASSERT_TRUE(NSFileManager::defaultManager().createUserPreferencesFolderIfMissing());
  EXPECT_TRUE(kt::test::exists(elsewhere / "Preferences"));
}

}  // namespace
