// The polkit backend with recording stand-ins for pkcheck and pkexec: what it asks them, how it
// reads their exit codes, and that pkexec is never started for a script others could change.
// And the policy file CMake generates for the action.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <pugixml.hpp>

#include "Security/PolkitAuthorization.h"
#include "security_test_support.h"
#include "test_support.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace kt::test {
namespace {

constexpr const char* kAction = "com.keltorn.morvanta.uninstall";

class PolkitTest : public ::testing::Test {
 protected:
  // A stand-in for pkcheck or pkexec at dir/<name>: records its arguments (NUL-ended) into
  // dir/<name>.args, the targets of its descriptors 0-2 into dir/<name>.fds and its parent's pid
  // into dir/<name>.ppid, waits for dir/release when asked to (a minute at most), then ends with
  // `exitCode` (or is killed by SIGKILL for -9).
  std::string fake(const std::string& name, int exitCode, bool waitForRelease = false) {
    std::string path = dir_ / name;
    std::string s = "#!/bin/sh\n";
    s += "printf '%s\\0' \"$@\" > '" + path + ".args.tmp'\n";
    s += "fds=$(for n in 0 1 2; do readlink /proc/$$/fd/$n; done)\n";
    s += "echo \"$fds\" > '" + path + ".fds'\n";
    s += "echo $PPID > '" + path + ".ppid'\n";
    s += "mv '" + path + ".args.tmp' '" + path + ".args'\n";
    if (waitForRelease) {
      s += waitForFileLine(release());
    }
    s += exitCode == -9 ? "kill -KILL $$\n" : "exit " + std::to_string(exitCode) + "\n";
    writeFile(path, s, 0755);
    return path;
  }
  std::string release() const { return dir_ / "release"; }
  std::vector<std::string> argsOf(const std::string& fakePath) const {
    return splitNul(readFile(fakePath + ".args"));
  }

  PolkitAuthorization backend(int pkcheckExit, int pkexecExit = 0, bool pkexecWaits = false) {
    pkcheck_ = fake("pkcheck", pkcheckExit);
    pkexec_ = fake("pkexec", pkexecExit, pkexecWaits);
    return PolkitAuthorization(pkcheck_, pkexec_, kAction);
  }

  // Starts the backend's run of /bin/sh with the script and waits until pkexec ended.
  ToolEnd runToEnd(PolkitAuthorization& polkit, const std::string& script) {
    std::optional<ToolEnd> end;
    auto started = polkit.execute(ToolRequest{"/bin/sh", {script}}, [&](const ToolEnd& e) { end = e; });
    EXPECT_TRUE(started.has_value()) << started.error().reason;
    if (!started) {
      return {};
    }
    EXPECT_TRUE(waitUntil([&] { return end.has_value(); })) << "pkexec was never reaped";
    EXPECT_EQ(end ? end->pid : 0, *started);
    return end.value_or(ToolEnd{});
  }

  // A script only root can change, in a root-only folder.
  std::string safeScript() {
    std::string folder = dir_ / "Resources";
    ::mkdir(folder.c_str(), 0755);
    std::string script = folder + "/uninstall.sh";
    writeFile(script, "#!/bin/sh\nexit 0\n", 0755);
    return script;
  }

  TempDir dir_;
  std::string pkcheck_, pkexec_;
};

// The start time polkit expects, read by other means than the code under test.
std::string startTimeOf(pid_t pid) {
  auto r =
      runPython("import sys; print(open('/proc/%s/stat' % sys.argv[1]).read().rsplit(')', 1)[1].split()[19])",
                {std::to_string(pid)});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// --- Asking for the right with pkcheck ----------------------------------------------------------

TEST_F(PolkitTest, PkcheckIsAskedAboutThisProcessForTheAction) {
  auto polkit = backend(0);
  std::string subject =
      std::to_string(::getpid()) + "," + startTimeOf(::getpid()) + "," + std::to_string(::getuid());

  EXPECT_TRUE(polkit.obtainAdminRight(Interaction::Allowed).has_value());
  EXPECT_THAT(argsOf(pkcheck_),
              ElementsAre("--action-id", kAction, "--process", subject, "--allow-user-interaction"));
  EXPECT_THAT(readFile(pkcheck_ + ".fds"), ::testing::StartsWith("/dev/null\n/dev/null\n"));

  // Without interaction allowed, polkit must not show a dialog.
  EXPECT_TRUE(polkit.obtainAdminRight(Interaction::NotAllowed).has_value());
  EXPECT_THAT(argsOf(pkcheck_), ElementsAre("--action-id", kAction, "--process", subject));
  EXPECT_FALSE(exists(pkexec_ + ".args"));
}

struct ExitCase {
  int exitCode;  // -9: killed by SIGKILL
  OSStatus status;
};

// pkcheck(1): 0 authorized, 1 not authorized, 2 no agent or no interaction, 3 dismissed,
// 126 bad options, 127 error.
const ExitCase kPkcheckCases[] = {
    {0, errAuthorizationSuccess},
    {1, errAuthorizationDenied},
    {2, errAuthorizationInteractionNotAllowed},
    {3, errAuthorizationCanceled},
    {4, errAuthorizationInternal},
    {126, errAuthorizationInternal},
    {127, errAuthorizationInternal},
    {-9, errAuthorizationInternal},
};

class PkcheckExitTest : public PolkitTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(PkcheckExitTest, ExitCodeBecomesTheStatus) {
  auto polkit = backend(GetParam().exitCode);
  auto answer = polkit.obtainAdminRight(Interaction::Allowed);
  EXPECT_EQ(answer ? errAuthorizationSuccess : answer.error().status, GetParam().status);
  if (GetParam().status == errAuthorizationInternal) {
    EXPECT_THAT(answer.error().reason, HasSubstr("pkcheck could not check the authorization"));
  }
}

INSTANTIATE_TEST_SUITE_P(Pkcheck, PkcheckExitTest, ::testing::ValuesIn(kPkcheckCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                           return info.param.exitCode < 0 ? std::string("Killed")
                                                          : "Exit" + std::to_string(info.param.exitCode);
                         });

TEST_F(PolkitTest, MissingPkcheckIsAnInternalError) {
  PolkitAuthorization polkit(dir_ / "no-pkcheck", dir_ / "no-pkexec", kAction);
  auto answer = polkit.obtainAdminRight(Interaction::Allowed);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().status, errAuthorizationInternal);
}

// --- Running the tool through pkexec ------------------------------------------------------------

#define SKIP_UNLESS_ROOT()                                                                   \
  if (::geteuid() != 0) {                                                                    \
    GTEST_SKIP() << "needs root: only a script that root alone could change reaches pkexec"; \
  }

TEST_F(PolkitTest, PkexecRunsTheToolAsOurDirectChildAndIsNotWaitedFor) {
  SKIP_UNLESS_ROOT();
  auto polkit = backend(0, 0, /*pkexecWaits=*/true);
  std::string script = safeScript();
  std::string doubled = dir_.path() + "//Resources//uninstall.sh";
  std::optional<ToolEnd> end;
  auto started = polkit.execute(ToolRequest{"//bin/sh", {doubled}}, [&](const ToolEnd& e) { end = e; });
  ASSERT_TRUE(started.has_value()) << started.error().reason;
  ASSERT_TRUE(waitUntil([&] { return exists(pkexec_ + ".args"); }));
  // The paths as the policy spells them, so pkexec picks our action.
  EXPECT_THAT(argsOf(pkexec_), ElementsAre("--disable-internal-agent", "/bin/sh", script));
  EXPECT_EQ(readFile(pkexec_ + ".fds"), "/dev/null\n/dev/null\n/dev/null\n");
  // Our own child, so that polkit checks this process, the one pkcheck asked about.
  EXPECT_EQ(readFile(pkexec_ + ".ppid"), std::to_string(::getpid()) + "\n");
  // Still running: the call returned without waiting.
  EXPECT_FALSE(end.has_value());
  EXPECT_EQ(::kill(*started, 0), 0);
  writeFile(release(), "");
  ASSERT_TRUE(waitUntil([&] { return end.has_value(); }));
  EXPECT_EQ(end->pid, *started);
  EXPECT_EQ(end->status, errAuthorizationSuccess);
  EXPECT_FALSE(exists(pkcheck_ + ".args")) << "running the tool asks nothing of pkcheck";
}

// pkexec(1): 126 the dialog was dismissed, 127 not authorized or not run; any other code is the
// tool's own.
const ExitCase kPkexecCases[] = {
    {0, errAuthorizationSuccess},  {1, errAuthorizationSuccess},  {126, errAuthorizationCanceled},
    {127, errAuthorizationDenied}, {-9, errAuthorizationSuccess},
};

class PkexecExitTest : public PolkitTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(PkexecExitTest, ExitCodeBecomesTheStatusOfTheEnd) {
  SKIP_UNLESS_ROOT();
  auto polkit = backend(0, GetParam().exitCode);
  ToolEnd end = runToEnd(polkit, safeScript());
  EXPECT_EQ(end.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Pkexec, PkexecExitTest, ::testing::ValuesIn(kPkexecCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                           return info.param.exitCode < 0 ? std::string("Killed")
                                                          : "Exit" + std::to_string(info.param.exitCode);
                         });

// Fault caught: pkexec asking the user for a password to run a script that another user could
// have rewritten. Neither stand-in may be started.
TEST_F(PolkitTest, ScriptsOthersCouldChangeNeverReachPkexec) {
  SKIP_UNLESS_ROOT();
  auto polkit = backend(0);
  std::string open = dir_ / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  std::string inOpenFolder = open + "/uninstall.sh";
  writeFile(inOpenFolder, "#!/bin/sh\n", 0755);
  std::string othersScript = dir_ / "others.sh";
  writeFile(othersScript, "#!/bin/sh\n", 0755);
  ASSERT_EQ(::chown(othersScript.c_str(), 65534, 65534), 0);

  for (const auto& script : {inOpenFolder, othersScript}) {
    SCOPED_TRACE(script);
    bool ended = false;
    auto started = polkit.execute(ToolRequest{"/bin/sh", {script}}, [&](const ToolEnd&) { ended = true; });
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().status, errAuthorizationToolExecuteFailure);
    EXPECT_THAT(started.error().reason,
                HasSubstr("refusing to run " + script + " with administrator rights"));
    EXPECT_FALSE(ended);
  }
  EXPECT_FALSE(exists(pkexec_ + ".args"));
  EXPECT_FALSE(exists(pkcheck_ + ".args"));
}

TEST_F(PolkitTest, MissingPkexecIsAToolExecuteFailure) {
  SKIP_UNLESS_ROOT();
  PolkitAuthorization polkit(dir_ / "no-pkcheck", dir_ / "no-pkexec", kAction);
  auto started = polkit.execute(ToolRequest{"/bin/sh", {safeScript()}}, {});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().status, errAuthorizationToolExecuteFailure);
}

// --- The policy file ----------------------------------------------------------------------------

std::string annotation(const pugi::xml_node& action, const char* key) {
  return action.find_child_by_attribute("annotate", "key", key).text().as_string();
}

TEST(PolkitPolicyTest, GeneratedPolicyNamesTheActionTheShellAndTheInstalledScript) {
  pugi::xml_document doc;
  auto parsed = doc.load_file(KT_POLKIT_POLICY_FILE);
  ASSERT_TRUE(parsed) << KT_POLKIT_POLICY_FILE << ": " << parsed.description();
  pugi::xml_node action =
      doc.child("policyconfig").find_child_by_attribute("action", "id", KT_POLKIT_ACTION_ID);
  ASSERT_TRUE(action) << "no action " << KT_POLKIT_ACTION_ID;
  EXPECT_STREQ(KT_POLKIT_ACTION_ID, kAction) << "the backend asks pkcheck about this action";
  EXPECT_EQ(annotation(action, "org.freedesktop.policykit.exec.path"), "/bin/sh");
  EXPECT_EQ(annotation(action, "org.freedesktop.policykit.exec.argv1"), KT_POLKIT_SCRIPT_PATH);
  EXPECT_EQ(std::string(KT_POLKIT_SCRIPT_PATH).find("//"), std::string::npos);
  pugi::xml_node defaults = action.child("defaults");
  EXPECT_STREQ(defaults.child("allow_any").text().as_string(), "no");
  EXPECT_STREQ(defaults.child("allow_inactive").text().as_string(), "auth_admin");
  EXPECT_STREQ(defaults.child("allow_active").text().as_string(), "auth_admin_keep");
  EXPECT_THAT(action.child("message").text().as_string(), HasSubstr(KT_PRODUCT_TITLE));
}

// --- The real polkit, in a sandbox --------------------------------------------------------------

// The whole path through a real polkitd on a private system bus (polkit_sandbox.sh), as polkit's
// own tests do it: system users in place of throwaway ones, and a local rule that answers for
// each. pkexec must find the uninstall action by the script's path, since the rule refuses
// pkexec's general action.
constexpr const char* kSandboxRules = R"(
polkit.addRule(function(action, subject) {
  if (action.id == "org.freedesktop.policykit.exec") {
    return polkit.Result.NO;
  }
  if (action.id != "com.keltorn.morvanta.uninstall") {
    return polkit.Result.NOT_HANDLED;
  }
  // pkexec passes details of the program it is asked to run; pkcheck passes none.
  var fromPkexec = action.lookup("program") !== undefined;
  switch (subject.user) {
    case "nobody": return polkit.Result.YES;
    case "daemon": return polkit.Result.NO;
    case "sys": return fromPkexec ? polkit.Result.NO : polkit.Result.YES;
    default: return polkit.Result.AUTH_ADMIN;
  }
});
)";

struct SystemCase {
  const char* name;
  const char* user;
  bool scriptOthersCanChange;
  const char* statuses;  // what polkit_probe prints
  bool scriptRuns;
};

const SystemCase kSystemCases[] = {
    {"Granted", "nobody", false, "create=0 copy=0 execute=0 ended=0", true},
    {"NotAuthorized", "daemon", false, "create=0 copy=-60005", false},
    // Asking would need an authentication agent, and there is none.
    {"NoAgent", "bin", false, "create=0 copy=-60007", false},
    // pkcheck grants, pkexec refuses (exit 127) after the call has returned.
    {"PkexecRefuses", "sys", false, "create=0 copy=0 execute=0 ended=-60005", false},
    {"ScriptOthersCanChange", "nobody", true, "create=0 copy=0 execute=-60031", false},
};

class PolkitSystemTest : public ::testing::TestWithParam<SystemCase> {};

TEST_P(PolkitSystemTest, PaneCallsGetPolkitsAnswer) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the polkit sandbox needs root (a mount and pid namespace, a system bus of its own)";
  }
  const SystemCase& c = GetParam();
  TempDir dir;
  // The probe runs as another user: it must reach the script to check it, and write its log.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string records = dir / "records";
  ASSERT_EQ(::mkdir(records.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(records.c_str(), 0777), 0);
  std::string resources = dir / "Morvanta Tablet.prefPane";
  ASSERT_EQ(::mkdir(resources.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(resources.c_str(), c.scriptOthersCanChange ? 0777 : 0755), 0);
  std::string script = resources + "/uninstall.sh";
  writeFile(script, recorderScript(records), 0755);

  // The generated policy, naming this script instead of the installed one.
  std::string policy = readFile(KT_POLKIT_POLICY_FILE);
  auto at = policy.find(KT_POLKIT_SCRIPT_PATH);
  ASSERT_NE(at, std::string::npos);
  policy.replace(at, std::string(KT_POLKIT_SCRIPT_PATH).size(), script);
  writeFile(dir / (std::string(KT_POLKIT_ACTION_ID) + ".policy"), policy);
  writeFile(dir / "sandbox.rules", kSandboxRules);

  std::string log = records + "/authorization.log";
  auto r = runProcess({"/usr/bin/env", "-u", "KT_AUTHORIZATION", "KT_AUTHORIZATION_LOG=" + log,
                       KT_TEST_SOURCE_DIR "/polkit_sandbox.sh", dir / "sandbox.rules",
                       dir / (std::string(KT_POLKIT_ACTION_ID) + ".policy"), KT_POLKIT_PROBE, c.user, script},
                      {}, {}, std::chrono::seconds(60));
  ASSERT_FALSE(r.timedOut) << r.err;
  if (r.exitCode == 77) {
    GTEST_SKIP() << r.err;
  }
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, std::string(c.statuses) + "\n") << r.err << readFile(log);
  if (c.scriptRuns) {
    passwd* user = ::getpwnam(c.user);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(readFile(records + "/id"), "0 0\n");
    EXPECT_THAT(splitNul(readFile(records + "/args")), ElementsAre(script, "0"));
    EXPECT_THAT(readFile(records + "/env"), HasSubstr("PKEXEC_UID=" + std::to_string(user->pw_uid) + '\0'));
  } else {
    EXPECT_FALSE(exists(records + "/args")) << "the script ran";
  }
}

INSTANTIATE_TEST_SUITE_P(Sandbox, PolkitSystemTest, ::testing::ValuesIn(kSystemCases),
                         [](const ::testing::TestParamInfo<SystemCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kt::test
