// The system's answer as root: what may run with administrator rights (only what root alone
// could have changed), and how it runs. The tree of files for each case is made by root and
// handed to another uid with chown where the case needs a file someone else could change, so
// these cases need root; CI runs as root.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "Security/Authorization.h"
#include "Security/RootOwnership.h"
#include "security_test_support.h"
#include "test_support.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace kt::test {
namespace {

constexpr uid_t kOtherUid = 65534;

#define SKIP_UNLESS_ROOT()                                                          \
  if (::geteuid() != 0) {                                                           \
    GTEST_SKIP() << "needs root: it makes files that belong to root and to others"; \
  }

// A tree under a fresh folder (root's, 0700, in the sticky /tmp): helpers that make its entries.
class Tree {
 public:
  std::string operator/(const std::string& name) const { return dir_ / name; }
  const std::string& root() const { return dir_.path(); }
  std::string folder(const std::string& name, mode_t mode = 0755, uid_t owner = 0) const {
    std::string path = dir_ / name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    return path;
  }
  std::string file(const std::string& name, mode_t mode = 0755, uid_t owner = 0) const {
    std::string path = dir_ / name;
    writeFile(path, "#!/bin/sh\nexit 0\n", 0700);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    return path;
  }
  std::string link(const std::string& name, const std::string& target, uid_t owner = 0) const {
    std::string path = dir_ / name;
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    EXPECT_EQ(::lchown(path.c_str(), owner, 0), 0);
    return path;
  }

 private:
  TempDir dir_;
};

struct OwnershipCase {
  const char* name;
  std::function<std::string(const Tree&)> make;  // gives the path to check
  const char* refusal;                           // nullptr: accepted; else part of the reason
};

const OwnershipCase kOwnershipCases[] = {
    {"RootOnlyScript",
     [](const Tree& t) {
       t.folder("safe");
       return t.file("safe/x.sh");
     },
     nullptr},
    {"ReadOnlyScript",
     [](const Tree& t) {
       t.folder("safe");
       return t.file("safe/x.sh", 0444);
     },
     nullptr},
    {"ScriptOfAnotherUser",
     [](const Tree& t) {
       t.folder("safe");
       return t.file("safe/x.sh", 0755, kOtherUid);
     },
     "x.sh belongs to uid 65534, not root"},
    {"GroupWritableScript",
     [](const Tree& t) {
       t.folder("safe");
       return t.file("safe/x.sh", 0775);
     },
     "x.sh may be written by its group or others"},
    {"OthersWritableScript",
     [](const Tree& t) {
       t.folder("safe");
       return t.file("safe/x.sh", 0757);
     },
     "x.sh may be written by its group or others"},
    {"FolderOfAnotherUser",
     [](const Tree& t) {
       t.folder("safe", 0755, kOtherUid);
       return t.file("safe/x.sh");
     },
     "/safe belongs to uid 65534, not root"},
    {"OpenFolder",
     [](const Tree& t) {
       t.folder("open", 0777);
       return t.file("open/x.sh");
     },
     "/open may be written by its group or others"},
    {"GroupWritableFolder",
     [](const Tree& t) {
       t.folder("open", 0775);
       return t.file("open/x.sh");
     },
     "/open may be written by its group or others"},
    {"OpenFolderHigherUp",
     [](const Tree& t) {
       t.folder("open", 0777);
       t.folder("open/safe");
       return t.file("open/safe/x.sh");
     },
     "/open may be written by its group or others"},
    // Sticky: others may add entries but not rename or remove root's.
    {"StickyFolderRootScript",
     [](const Tree& t) {
       t.folder("tmp", 01777);
       return t.file("tmp/x.sh");
     },
     nullptr},
    {"StickyFolderOthersScript",
     [](const Tree& t) {
       t.folder("tmp", 01777);
       return t.file("tmp/x.sh", 0755, kOtherUid);
     },
     "lies in the sticky folder"},
    {"StickyFolderOthersFolder",
     [](const Tree& t) {
       t.folder("tmp", 01777);
       t.folder("tmp/mine", 0755, kOtherUid);
       return t.file("tmp/mine/x.sh");
     },
     "lies in the sticky folder"},
    // Its owner could replace a link in a sticky folder with one to anything.
    {"StickyFolderOthersLink",
     [](const Tree& t) {
       t.folder("safe");
       t.file("safe/x.sh");
       t.folder("tmp", 01777);
       return t.link("tmp/x.sh", t / "safe/x.sh", kOtherUid);
     },
     "lies in the sticky folder"},
    {"LinkToRootScript",
     [](const Tree& t) {
       t.folder("safe");
       t.folder("lib");
       t.file("lib/x.sh");
       return t.link("safe/x.sh", "../lib/x.sh");
     },
     nullptr},
    {"AbsoluteLinkToRootScript",
     [](const Tree& t) {
       t.folder("safe");
       t.folder("lib");
       t.file("lib/x.sh");
       return t.link("safe/x.sh", t / "lib/x.sh");
     },
     nullptr},
    {"LinkToScriptInOpenFolder",
     [](const Tree& t) {
       t.folder("safe");
       t.folder("open", 0777);
       t.file("open/x.sh");
       return t.link("safe/x.sh", "../open/x.sh");
     },
     "/open may be written by its group or others"},
    // Anyone could swap the link for another: the folder holding it counts, not only its target.
    {"LinkInOpenFolder",
     [](const Tree& t) {
       t.folder("safe");
       t.file("safe/x.sh");
       t.folder("open", 0777);
       return t.link("open/x.sh", t / "safe/x.sh");
     },
     "/open may be written by its group or others"},
    {"LinkedFolderOnTheWay",
     [](const Tree& t) {
       t.folder("safe");
       t.folder("open", 0777);
       t.file("open/x.sh");
       t.link("safe/res", "../open");
       return t / "safe/res/x.sh";
     },
     "/open may be written by its group or others"},
    {"DotDotOnTheWay",
     [](const Tree& t) {
       t.folder("safe");
       t.folder("safe/sub");
       t.file("safe/x.sh");
       return t / "safe/sub/../x.sh";
     },
     nullptr},
    {"LinkLoop",
     [](const Tree& t) {
       t.folder("safe");
       t.link("safe/a", "b");
       t.link("safe/b", "a");
       return t / "safe/a";
     },
     "too many links"},
    {"RelativePath", [](const Tree&) { return std::string("safe/x.sh"); }, "is not an absolute path"},
    {"Folder", [](const Tree& t) { return t.folder("safe"); }, "is not a regular file"},
    {"FolderByDot",
     [](const Tree& t) {
       t.folder("safe");
       return t / "safe/.";
     },
     "does not name a file"},
    {"Missing",
     [](const Tree& t) {
       t.folder("safe");
       return t / "safe/missing.sh";
     },
     "No such file or directory"},
    {"Device", [](const Tree&) { return std::string("/dev/null"); }, "is not a regular file"},
    {"SystemShell", [](const Tree&) { return std::string("/bin/sh"); }, nullptr},
};

class OwnershipTest : public ::testing::TestWithParam<OwnershipCase> {};

TEST_P(OwnershipTest, OnlyWhatRootAloneCouldChangeMayRun) {
  SKIP_UNLESS_ROOT();
  Tree tree;
  std::string path = GetParam().make(tree);
  auto checked = checkOnlyRootCanChange(path);
  if (!GetParam().refusal) {
    EXPECT_TRUE(checked.has_value()) << checked.error().message;
  } else {
    ASSERT_FALSE(checked.has_value()) << path << " was accepted";
    EXPECT_THAT(checked.error().message,
                StartsWith("refusing to run " + path + " with administrator rights: "));
    EXPECT_THAT(checked.error().message, HasSubstr(GetParam().refusal));
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, OwnershipTest, ::testing::ValuesIn(kOwnershipCases),
                         [](const ::testing::TestParamInfo<OwnershipCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CollapseSlashesTest, MakesEachRunOfSlashesOne) {
  EXPECT_EQ(collapseSlashes("//Library//PreferencePanes///A B.prefPane/x.sh"),
            "/Library/PreferencePanes/A B.prefPane/x.sh");
  EXPECT_EQ(collapseSlashes("/bin/sh"), "/bin/sh");
  EXPECT_EQ(collapseSlashes("/"), "/");
}

// --- The root backend through Authorization Services --------------------------------------------

class RootBackendTest : public ::testing::Test {
 protected:
  std::string log() const { return tree_ / "authorization.log"; }
  Tree tree_;
};

// As root with KT_AUTHORIZATION unset: granted without asking, and the script runs as root with
// root's cleaned environment.
TEST_F(RootBackendTest, RunsARootOnlyScriptAsRoot) {
  SKIP_UNLESS_ROOT();
  runInChild([&] {
    useAuthorization(std::nullopt, log());
    std::string records = tree_.folder("records", 0700);
    // Doubled slashes reach the tool collapsed, as the polkit policy spells the path.
    std::string script = tree_.folder("Resources") + "//uninstall.sh";
    writeFile(script, recorderScript(records), 0755);
    AuthorizationRef kept = nullptr;
    ASSERT_THAT(paneAttempt(kept, script), ElementsAre(0, 0, 0));
    ASSERT_TRUE(waitUntil([&] { return exists(records + "/done"); }));
    pid_t pid = startedPid(log());
    ASSERT_TRUE(waitUntil([&] { return logHasEnded(log(), pid); }));

    EXPECT_THAT(logLines(log())[0], StartsWith("AuthorizationCreate backend=\"root\" "));
    EXPECT_EQ(readFile(records + "/id"), "0 0\n");
    std::vector<std::string> args = splitNul(readFile(records + "/args"));
    EXPECT_THAT(args, ElementsAre(collapseSlashes(script), "0"));
    std::string env = readFile(records + "/env");
    passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    EXPECT_THAT(env, HasSubstr(std::string("HOME=") + root->pw_dir + '\0'));
    EXPECT_THAT(env, HasSubstr(std::string("USER=root") + '\0'));
    EXPECT_THAT(env, HasSubstr(std::string("PKEXEC_UID=0") + '\0'));
    EXPECT_THAT(env, HasSubstr(std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin") + '\0'));
  });
}

// Every backend that runs the tool as root: the system's, and a test list run by root.
class ElevatingBackendTest : public RootBackendTest,
                             public ::testing::WithParamInterface<std::optional<std::string>> {};

// Fault caught: a script that another user could have rewritten run as root. Nothing may start.
TEST_P(ElevatingBackendTest, RefusesAScriptOthersCouldChangeBeforeStartingAnything) {
  SKIP_UNLESS_ROOT();
  runInChild([&] {
    useAuthorization(GetParam(), log());
    std::string records = tree_.folder("records", 0777);
    tree_.folder("open", 0777);
    std::string script = tree_ / "open/uninstall.sh";
    writeFile(script, recorderScript(records), 0755);
    // And a shell that others could replace, next to a safe script.
    tree_.folder("safe");
    std::string safeScript = tree_ / "safe/uninstall.sh";
    writeFile(safeScript, recorderScript(records), 0755);
    std::string shell = tree_ / "open/sh";
    ASSERT_EQ(::symlink("/bin/sh", shell.c_str()), 0);

    AuthorizationRef kept = nullptr;
    EXPECT_THAT(paneAttempt(kept, script), ElementsAre(0, 0, errAuthorizationToolExecuteFailure));
    char* arguments[] = {safeScript.data(), nullptr};
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(kept, shell.c_str(), 0, arguments, nullptr),
              errAuthorizationToolExecuteFailure);

    auto lines = logLines(log());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[2], HasSubstr("status=-60031 reason=\"refusing to run " + script));
    EXPECT_THAT(lines[2], HasSubstr("/open may be written by its group or others"));
    EXPECT_THAT(lines[3], HasSubstr("status=-60031 reason=\"refusing to run " + shell));
    EXPECT_FALSE(exists(records + "/args"));
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, ElevatingBackendTest,
                         ::testing::Values(std::nullopt, std::optional<std::string>("grant")),
                         [](const auto& info) {
                           return info.param ? std::string("List") : std::string("System");
                         });

// The real backend for a process that is not root is polkit. Only the choice is looked at: no
// request is made, so no dialog can come up on a developer's desktop.
TEST_F(RootBackendTest, WithoutRootTheSystemMeansPolkit) {
  SKIP_UNLESS_ROOT();
  runInChild([&] {
    ASSERT_EQ(::chmod(tree_.root().c_str(), 0777), 0);
    useAuthorization(std::nullopt, log());
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid), 0);
    ASSERT_EQ(::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid), 0);
    AuthorizationRef ref = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &ref), errAuthorizationSuccess);
    EXPECT_THAT(logLines(log()),
                ElementsAre("AuthorizationCreate backend=\"polkit\" flags=0x0 rights=null status=0"));
  });
}

}  // namespace
}  // namespace kt::test
