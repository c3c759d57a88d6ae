// Authorization Services through its entry points, answered by the scripted backends. Every case
// authorizes in a child process of its own: the backend and its list of answers are process-wide.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <thread>

#include "Foundation/RunLoop.h"
#include "Security/Authorization.h"
#include "security_test_support.h"
#include "test_support.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace kt::test {
namespace {

class AuthorizationTest : public ::testing::Test {
 protected:
  // A script that does nothing, for cases that only care about statuses.
  std::string quietScript() {
    std::string path = dir_ / "quiet.sh";
    writeFile(path, "#!/bin/sh\nexit 0\n", 0755);
    return path;
  }
  std::string log() const { return dir_ / "authorization.log"; }
  // Runs the loop until every tool started so far has ended and been reaped.
  void waitForStartedToolsToEnd() {
    pid_t pid = startedPid(log());
    if (pid != 0) {
      EXPECT_TRUE(waitUntil([&] { return logHasEnded(log(), pid); })) << "the tool was never reaped";
    }
  }

  TempDir dir_;
};

// --- The pane's sequence of calls under each answer -------------------------------------------

struct AnswerCase {
  const char* setting;
  // Statuses of the calls of each attempt, as paneAttempt makes them (on the kept authorization).
  std::vector<std::vector<OSStatus>> attempts;
  // What the log holds afterwards: each call and its status.
  std::vector<std::string> calls;
};

const AnswerCase kAnswerCases[] = {
    {"grant",
     {{0, 0, 0}},
     {"AuthorizationCreate status=0", "AuthorizationCopyRights status=0",
      "AuthorizationExecuteWithPrivileges status=0", "AuthorizationExecuteWithPrivileges ended status=0"}},
    // The last answer repeats: a denied user stays denied.
    {"deny",
     {{0, errAuthorizationDenied}, {errAuthorizationDenied}},
     {"AuthorizationCreate status=0", "AuthorizationCopyRights status=-60005",
      "AuthorizationCopyRights status=-60005"}},
    {"cancel",
     {{0, errAuthorizationCanceled}, {errAuthorizationCanceled}},
     {"AuthorizationCreate status=0", "AuthorizationCopyRights status=-60006",
      "AuthorizationCopyRights status=-60006"}},
    // Cancelled once, then granted on the authorization made before.
    {"cancel,grant",
     {{0, errAuthorizationCanceled}, {0, 0}},
     {"AuthorizationCreate status=0", "AuthorizationCopyRights status=-60006",
      "AuthorizationCopyRights status=0", "AuthorizationExecuteWithPrivileges status=0",
      "AuthorizationExecuteWithPrivileges ended status=0"}},
    {"deny,cancel,grant",
     {{0, errAuthorizationDenied}, {errAuthorizationCanceled}, {0, 0}},
     {"AuthorizationCreate status=0", "AuthorizationCopyRights status=-60005",
      "AuthorizationCopyRights status=-60006", "AuthorizationCopyRights status=0",
      "AuthorizationExecuteWithPrivileges status=0", "AuthorizationExecuteWithPrivileges ended status=0"}},
    // No authorization is ever made, so each attempt starts again from creation.
    {"create-fail",
     {{errAuthorizationInternal}, {errAuthorizationInternal}},
     {"AuthorizationCreate status=-60008", "AuthorizationCreate status=-60008"}},
    {"create-fail,grant",
     {{errAuthorizationInternal}, {0, 0, 0}},
     {"AuthorizationCreate status=-60008", "AuthorizationCreate status=0", "AuthorizationCopyRights status=0",
      "AuthorizationExecuteWithPrivileges status=0", "AuthorizationExecuteWithPrivileges ended status=0"}},
    // The right is granted, the run fails and nothing starts; the right stays held.
    {"exec-fail",
     {{0, 0, errAuthorizationToolExecuteFailure}, {0, errAuthorizationToolExecuteFailure}},
     {"AuthorizationCreate status=0", "AuthorizationCopyRights status=0",
      "AuthorizationExecuteWithPrivileges status=-60031", "AuthorizationCopyRights status=0",
      "AuthorizationExecuteWithPrivileges status=-60031"}},
    {"exec-fail,grant",
     {{0, 0, errAuthorizationToolExecuteFailure}, {0, 0}},
     {"AuthorizationCreate status=0", "AuthorizationCopyRights status=0",
      "AuthorizationExecuteWithPrivileges status=-60031", "AuthorizationCopyRights status=0",
      "AuthorizationExecuteWithPrivileges status=0", "AuthorizationExecuteWithPrivileges ended status=0"}},
};

class AnswerTest : public AuthorizationTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, PaneAttemptsGetTheListedAnswers) {
  runInChild([&] {
    const AnswerCase& c = GetParam();
    useAuthorization(c.setting, log());
    std::string script = quietScript();
    AuthorizationRef kept = nullptr;
    for (std::size_t i = 0; i < c.attempts.size(); ++i) {
      SCOPED_TRACE("attempt " + std::to_string(i + 1));
      EXPECT_THAT(paneAttempt(kept, script), ElementsAreArray(c.attempts[i]));
    }
    waitForStartedToolsToEnd();
    EXPECT_THAT(callsAndStatuses(log()), ElementsAreArray(c.calls));
  });
}

INSTANTIATE_TEST_SUITE_P(Scripted, AnswerTest, ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) {
                           std::string name = info.param.setting;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) {
                               ch = '_';
                             }
                           }
                           return name;
                         });

// The log's lines as they stand, quoting included, for a run whose argument needs quoting.
TEST_F(AuthorizationTest, LogLinesNameEachCallWithItsRightToolAndStatus) {
  runInChild([&] {
    useAuthorization("grant", log());
    std::string folder = dir_ / "Example \"Pad\"";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    std::string script = folder + "/uninstall.sh";
    writeFile(script, "#!/bin/sh\nexit 3\n", 0755);
    AuthorizationRef kept = nullptr;
    ASSERT_THAT(paneAttempt(kept, script), ElementsAre(0, 0, 0));
    pid_t pid = startedPid(log());
    ASSERT_NE(pid, 0);
    ASSERT_TRUE(waitUntil([&] { return logHasEnded(log(), pid); }));

    std::string quotedScript = dir_.path() + "/Example \\\"Pad\\\"/uninstall.sh";
    EXPECT_THAT(logLines(log()),
                ElementsAre("AuthorizationCreate backend=\"grant\" flags=0x0 rights=null status=0",
                            "AuthorizationCopyRights flags=0x13 rights=[{name=\"system.privilege.admin\" "
                            "value=\"/bin/sh\" length=7 flags=0x0}] status=0",
                            "AuthorizationExecuteWithPrivileges options=0x0 tool=\"/bin/sh\" arguments=[\"" +
                                quotedScript + "\"] pid=" + std::to_string(pid) + " status=0",
                            // The script's own exit code is no failure of the authorization.
                            "AuthorizationExecuteWithPrivileges ended pid=" + std::to_string(pid) +
                                " exit=3 status=0"));
  });
}

// --- Which calls ask, and what a held right does ------------------------------------------------

// Fault caught: asking again for a right the authorization already holds (a second password
// prompt), or taking an answer meant for the next authorization.
TEST_F(AuthorizationTest, HeldRightIsNotAskedForAgain) {
  runInChild([&] {
    useAuthorization("grant,deny", log());
    AdminRight right;
    AuthorizationRef first = nullptr, second = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &first), errAuthorizationSuccess);
    EXPECT_EQ(AuthorizationCopyRights(first, &right.rights, nullptr, kPaneFlags, nullptr),
              errAuthorizationSuccess);
    EXPECT_EQ(AuthorizationCopyRights(first, &right.rights, nullptr, kPaneFlags, nullptr),
              errAuthorizationSuccess);
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &second), errAuthorizationSuccess);
    EXPECT_EQ(AuthorizationCopyRights(second, &right.rights, nullptr, kPaneFlags, nullptr),
              errAuthorizationDenied);
    EXPECT_EQ(AuthorizationFree(first, 0), errAuthorizationSuccess);
    EXPECT_EQ(AuthorizationFree(second, 0), errAuthorizationSuccess);
  });
}

struct FlagsCase {
  const char* name;
  AuthorizationFlags flags;
  OSStatus status;
};

// With "cancel" as the only answer, a status other than "canceled" shows nobody was asked.
const FlagsCase kFlagsCases[] = {
    {"ExtendAndInteraction", kPaneFlags, errAuthorizationCanceled},
    // Without a dialog, there is nothing to dismiss.
    {"ExtendWithoutInteraction", kAuthorizationFlagExtendRights, errAuthorizationInteractionNotAllowed},
    // Without extending, only a right already held counts.
    {"NoExtend", kAuthorizationFlagInteractionAllowed, errAuthorizationDenied},
    {"Defaults", kAuthorizationFlagDefaults, errAuthorizationDenied},
    {"DestroyRights", kPaneFlags | kAuthorizationFlagDestroyRights, errAuthorizationInvalidFlags},
    {"UnknownBit", kPaneFlags | 0x100, errAuthorizationInvalidFlags},
};

class FlagsTest : public AuthorizationTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(FlagsTest, CopyRightsAsksOnlyWhenExtending) {
  runInChild([&] {
    useAuthorization("cancel", log());
    AdminRight right;
    AuthorizationRef ref = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &ref), errAuthorizationSuccess);
    EXPECT_EQ(AuthorizationCopyRights(ref, &right.rights, nullptr, GetParam().flags, nullptr),
              GetParam().status);
  });
}

INSTANTIATE_TEST_SUITE_P(Flags, FlagsTest, ::testing::ValuesIn(kFlagsCases),
                         [](const ::testing::TestParamInfo<FlagsCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(AuthorizationTest, OtherRightsAreRefusedWithoutAsking) {
  runInChild([&] {
    useAuthorization("cancel,grant", log());
    AuthorizationItem items[] = {{"system.privilege.taskport", 0, nullptr, 0},
                                 {kAuthorizationRightExecute, 7, const_cast<char*>("/bin/sh"), 0}};
    AuthorizationRights both{2, items};
    AuthorizationRights other{1, items};
    AuthorizationRef ref = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &ref), errAuthorizationSuccess);
    // Refused before the admin right is asked for: "cancel" is still the next answer.
    EXPECT_EQ(AuthorizationCopyRights(ref, &other, nullptr, kPaneFlags, nullptr), errAuthorizationDenied);
    EXPECT_EQ(AuthorizationCopyRights(ref, &both, nullptr, kPaneFlags, nullptr), errAuthorizationDenied);

    // With partial rights the refused one is left out and the admin right is asked for; a
    // dismissed dialog still fails the call.
    AuthorizationRights* granted = nullptr;
    EXPECT_EQ(
        AuthorizationCopyRights(ref, &both, nullptr, kPaneFlags | kAuthorizationFlagPartialRights, &granted),
        errAuthorizationCanceled);
    EXPECT_EQ(granted, nullptr);
    ASSERT_EQ(
        AuthorizationCopyRights(ref, &both, nullptr, kPaneFlags | kAuthorizationFlagPartialRights, &granted),
        errAuthorizationSuccess);
    ASSERT_NE(granted, nullptr);
    ASSERT_EQ(granted->count, 1u);
    EXPECT_STREQ(granted->items[0].name, kAuthorizationRightExecute);
    ASSERT_EQ(granted->items[0].valueLength, 7u);
    EXPECT_EQ(std::string(static_cast<const char*>(granted->items[0].value), 7), "/bin/sh");
    EXPECT_NE(granted->items[0].value, items[1].value) << "the granted set must be a copy";
    EXPECT_EQ(AuthorizationFreeItemSet(granted), errAuthorizationSuccess);

    // A failed request leaves no set behind.
    granted = reinterpret_cast<AuthorizationRights*>(&ref);
    EXPECT_EQ(AuthorizationCopyRights(ref, &other, nullptr, kPaneFlags, &granted), errAuthorizationDenied);
    EXPECT_EQ(granted, nullptr);
  });
}

TEST_F(AuthorizationTest, CreateWithRightsAcquiresThemOnlyWhenExtending) {
  runInChild([&] {
    useAuthorization("deny,grant", log());
    AdminRight right;
    AuthorizationRef ref = reinterpret_cast<AuthorizationRef>(&right);
    // Without extending, the rights are not looked at and nothing is asked.
    ASSERT_EQ(AuthorizationCreate(&right.rights, nullptr, kAuthorizationFlagDefaults, &ref),
              errAuthorizationSuccess);
    ASSERT_NE(ref, nullptr);
    char* noArguments[] = {nullptr};
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "/bin/true", 0, noArguments, nullptr),
              errAuthorizationDenied);

    // Extending on creation asks: denied, and no authorization comes out.
    AuthorizationRef refused = reinterpret_cast<AuthorizationRef>(&right);
    EXPECT_EQ(AuthorizationCreate(&right.rights, nullptr, kPaneFlags, &refused), errAuthorizationDenied);
    EXPECT_EQ(refused, nullptr);
    // Granted: the new authorization carries the right.
    AuthorizationRef granted = nullptr;
    ASSERT_EQ(AuthorizationCreate(&right.rights, nullptr, kPaneFlags, &granted), errAuthorizationSuccess);
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(granted, "/bin/true", 0, noArguments, nullptr),
              errAuthorizationSuccess);
    waitForStartedToolsToEnd();
  });
}

// --- Execute refuses without the right ----------------------------------------------------------

TEST_F(AuthorizationTest, ExecuteWithoutTheGrantedRightRunsNothing) {
  runInChild([&] {
    useAuthorization("grant", log());
    std::string script = dir_ / "recorder.sh";
    writeFile(script, recorderScript(dir_.path()), 0755);
    AuthorizationRef ref = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &ref), errAuthorizationSuccess);
    char* arguments[] = {script.data(), nullptr};
    FILE* pipe = reinterpret_cast<FILE*>(&ref);
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "/bin/sh", 0, arguments, &pipe),
              errAuthorizationDenied);
    EXPECT_EQ(pipe, nullptr);
    // Refused before anything was started: no pid in the log.
    EXPECT_THAT(callsAndStatuses(log()), ElementsAre("AuthorizationCreate status=0",
                                                     "AuthorizationExecuteWithPrivileges status=-60005"));
  });
}

// --- Bad arguments ------------------------------------------------------------------------------

TEST_F(AuthorizationTest, BadReferencesSetsPointersAndOptionsAreRefused) {
  runInChild([&] {
    useAuthorization("grant", log());
    AdminRight right;
    AuthorizationRef ref = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &ref), errAuthorizationSuccess);
    ASSERT_EQ(AuthorizationCopyRights(ref, &right.rights, nullptr, kPaneFlags, nullptr),
              errAuthorizationSuccess);
    char* noArguments[] = {nullptr};

    // References: null, never made, freed.
    AuthorizationRef forged = reinterpret_cast<AuthorizationRef>(&right);
    AuthorizationRef freed = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &freed), errAuthorizationSuccess);
    ASSERT_EQ(AuthorizationFree(freed, kAuthorizationFlagDestroyRights), errAuthorizationSuccess);
    for (AuthorizationRef bad : {AuthorizationRef{nullptr}, forged, freed}) {
      EXPECT_EQ(AuthorizationCopyRights(bad, &right.rights, nullptr, kPaneFlags, nullptr),
                errAuthorizationInvalidRef);
      EXPECT_EQ(AuthorizationExecuteWithPrivileges(bad, "/bin/true", 0, noArguments, nullptr),
                errAuthorizationInvalidRef);
      EXPECT_EQ(AuthorizationFree(bad, 0), errAuthorizationInvalidRef);
    }

    // Sets: none, items missing, an item without a name, a value missing for its length.
    AuthorizationRights noItems{1, nullptr};
    AuthorizationItem unnamed{nullptr, 0, nullptr, 0};
    AuthorizationItem valueless{kAuthorizationRightExecute, 7, nullptr, 0};
    AuthorizationRights unnamedSet{1, &unnamed}, valuelessSet{1, &valueless};
    for (const AuthorizationRights* bad :
         {static_cast<AuthorizationRights*>(nullptr), &noItems, &unnamedSet, &valuelessSet}) {
      EXPECT_EQ(AuthorizationCopyRights(ref, bad, nullptr, kPaneFlags, nullptr), errAuthorizationInvalidSet);
    }
    AuthorizationRef notMade = nullptr;
    EXPECT_EQ(AuthorizationCreate(&noItems, nullptr, 0, &notMade), errAuthorizationInvalidSet);
    EXPECT_EQ(notMade, nullptr);
    EXPECT_EQ(AuthorizationFreeItemSet(nullptr), errAuthorizationInvalidSet);

    // Flags and options.
    EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDestroyRights, &notMade),
              errAuthorizationInvalidFlags);
    EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagInteractionAllowed), errAuthorizationInvalidFlags);
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "/bin/true", kAuthorizationFlagInteractionAllowed,
                                                 noArguments, nullptr),
              errAuthorizationInvalidFlags);
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, nullptr, 0, noArguments, nullptr),
              errAuthorizationInvalidPointer);
    // A tool that cannot be started, and one not given by its full path.
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, (dir_ / "missing").c_str(), 0, noArguments, nullptr),
              errAuthorizationToolExecuteFailure);
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(ref, "bin/true", 0, noArguments, nullptr),
              errAuthorizationToolExecuteFailure);
    EXPECT_THAT(logLines(log()).back(),
                HasSubstr("reason=\"the tool \\\"bin/true\\\" is not given by its full path\""));
  });
}

TEST_F(AuthorizationTest, CallsOffTheMainThreadAreRefused) {
  runInChild([&] {
    useAuthorization("grant", log());
    OSStatus status = 0;
    AuthorizationRef ref = nullptr;
    std::thread([&] { status = AuthorizationCreate(nullptr, nullptr, 0, &ref); }).join();
    EXPECT_EQ(status, errAuthorizationInternal);
    EXPECT_EQ(ref, nullptr);
  });
}

// --- Choosing the backend -----------------------------------------------------------------------

// Captures what the calls write on standard error.
class StandardErrorCapture {
 public:
  explicit StandardErrorCapture(std::string path) : path_(std::move(path)), saved_(::dup(STDERR_FILENO)) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StandardErrorCapture() { restore(); }
  std::string text() {
    restore();
    return readFile(path_);
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::string path_;
  int saved_;
};

TEST_F(AuthorizationTest, UnknownSettingsAreRefusedAndTheAcceptedOnesNamed) {
  runInChild([&] {
    for (const char* setting : {"bogus", "", "grant,", "grant,,deny", "Grant", "grant deny"}) {
      SCOPED_TRACE(std::string("KT_AUTHORIZATION=\"") + setting + "\"");
      ::unlink(log().c_str());
      useAuthorization(setting, log());
      StandardErrorCapture err(dir_ / "stderr");
      AuthorizationRef ref = reinterpret_cast<AuthorizationRef>(&err);
      EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &ref), errAuthorizationInternal);
      EXPECT_EQ(ref, nullptr);
      std::string said = err.text();
      EXPECT_THAT(said, HasSubstr("grant, deny, cancel, create-fail, exec-fail"));
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
      EXPECT_THAT(callsAndStatuses(log()), ElementsAre("AuthorizationCreate status=-60008"));
    }
  });
}

// Fault caught: an authorization that follows the setting of the moment instead of the one it
// was made with, or a new setting that continues the old list.
TEST_F(AuthorizationTest, AuthorizationsKeepTheirBackendAndANewSettingStartsANewList) {
  runInChild([&] {
    AdminRight right;
    AuthorizationRef first = nullptr, second = nullptr, third = nullptr;
    useAuthorization("cancel,grant", log());
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &first), errAuthorizationSuccess);
    EXPECT_EQ(AuthorizationCopyRights(first, &right.rights, nullptr, kPaneFlags, nullptr),
              errAuthorizationCanceled);
    useAuthorization("deny", log());
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &second), errAuthorizationSuccess);
    EXPECT_EQ(AuthorizationCopyRights(second, &right.rights, nullptr, kPaneFlags, nullptr),
              errAuthorizationDenied);
    EXPECT_EQ(AuthorizationCopyRights(first, &right.rights, nullptr, kPaneFlags, nullptr),
              errAuthorizationSuccess);
    useAuthorization("cancel,grant", log());
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &third), errAuthorizationSuccess);
    EXPECT_EQ(AuthorizationCopyRights(third, &right.rights, nullptr, kPaneFlags, nullptr),
              errAuthorizationCanceled);
  });
}

// --- How the grant backend runs a tool ----------------------------------------------------------

class GrantRunTest : public AuthorizationTest {
 protected:
  // Starts the recorder through the pane's calls with `arguments` after the script; the recorder
  // waits for the release file before it ends.
  void startRecorder(const std::vector<std::string>& arguments) {
    useAuthorization("grant", log());
    script_ = dir_ / "recorder.sh";
    writeFile(script_, recorderScript(dir_.path(), release()), 0755);
    AuthorizationRef ref = nullptr;
    AdminRight right;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 0, &ref), errAuthorizationSuccess);
    ASSERT_EQ(AuthorizationCopyRights(ref, &right.rights, nullptr, kPaneFlags, nullptr),
              errAuthorizationSuccess);
    std::vector<std::string> argv{script_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (auto& a : argv) {
      pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);
    FILE* pipe = reinterpret_cast<FILE*>(&ref);
    ASSERT_EQ(AuthorizationExecuteWithPrivileges(ref, "/bin/sh", 0, pointers.data(), &pipe),
              errAuthorizationSuccess);
    EXPECT_EQ(pipe, nullptr) << "no stream to the tool is kept";
    pid_ = startedPid(log());
    ASSERT_NE(pid_, 0);
    ASSERT_TRUE(waitUntil([&] { return exists(dir_ / "proc"); })) << "the tool never ran";
  }
  void releaseAndReap() {
    writeFile(release(), "");
    ASSERT_TRUE(waitUntil([&] { return logHasEnded(log(), pid_); })) << "the tool was never reaped";
  }
  std::string release() const { return dir_ / "release"; }
  std::map<std::string, std::string> recordedEnvironment() const {
    std::map<std::string, std::string> env;
    for (const auto& entry : splitNul(readFile(dir_ / "env"))) {
      auto eq = entry.find('=');
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
  }

  std::string script_;
  pid_t pid_ = 0;
};

// Fault caught: arguments split, joined or re-quoted on their way to the tool (a shell command
// line), or the tool waited for.
TEST_F(GrantRunTest, ToolGetsExactlyTheArgumentsAndIsNotWaitedFor) {
  runInChild([&] {
    std::vector<std::string> arguments{"two words",   "",  "$HOME *", "quote\"s'", "tab\there",
                                       "caf\xc3\xa9", "-c"};
    startRecorder(arguments);
    std::vector<std::string> expected{script_, std::to_string(arguments.size())};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_THAT(splitNul(readFile(dir_ / "args")), ElementsAreArray(expected));

    // The call returned while the tool still runs; it is not reaped before it ends.
    EXPECT_FALSE(exists(dir_ / "done"));
    EXPECT_EQ(::kill(pid_, 0), 0);
    EXPECT_FALSE(logHasEnded(log(), pid_));
    releaseAndReap();
    EXPECT_TRUE(exists(dir_ / "done"));
    // Reaped, not a zombie: the pid is gone.
    EXPECT_EQ(::kill(pid_, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  });
}

// Fault caught: the caller's environment (LD_PRELOAD, PATH, anything) reaching the tool, or
// pkexec's kept variables lost.
TEST_F(GrantRunTest, ToolGetsPkexecsCleanedEnvironment) {
  runInChild([&] {
    ::clearenv();
    for (auto [name, value] :
         std::initializer_list<std::pair<const char*, const char*>>{{"PATH", "/evil:/usr/bin:/bin"},
                                                                    {"LD_PRELOAD", "/nonexistent/evil.so"},
                                                                    {"FOO", "bar"},
                                                                    {"HOME", "/somewhere/else"},
                                                                    {"USER", "mallory"},
                                                                    {"DISPLAY", ":0"},
                                                                    {"XAUTHORITY", "/x"},
                                                                    {"LANG", "C.UTF-8"},
                                                                    {"LC_ALL", "C"},
                                                                    {"TERM", "xterm-256color"},
                                                                    {"COLORTERM", "truecolor"},
                                                                    {"SHELL", "/bin/bash"},
                                                                    {"LC_TIME", "../../x"},
                                                                    {"LANGUAGE", "de/evil"},
                                                                    {"LC_CTYPE", "50%"},
                                                                    {"KT_SYSTEM_ROOT", "/"}}) {
      ::setenv(name, value, 1);
    }
    startRecorder({});
    releaseAndReap();

    passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    std::map<std::string, std::string> expected{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                                {"HOME", me->pw_dir},
                                                {"USER", me->pw_name},
                                                {"LOGNAME", me->pw_name},
                                                {"PKEXEC_UID", std::to_string(::getuid())},
                                                {"SHELL", "/bin/bash"},
                                                {"LANG", "C.UTF-8"},
                                                {"LC_ALL", "C"},
                                                {"TERM", "xterm-256color"},
                                                {"COLORTERM", "truecolor"}};
    EXPECT_EQ(recordedEnvironment(), expected);
  });
}

TEST_F(GrantRunTest, UnlistedShellIsLeftOut) {
  runInChild([&] {
    ::setenv("SHELL", "/tmp/not-a-shell", 1);
    startRecorder({});
    releaseAndReap();
    EXPECT_EQ(recordedEnvironment().count("SHELL"), 0u);
  });
}

// Fault caught: the tool inheriting this process's state: its descriptors (an fd opened without
// close-on-exec), its blocked and ignored signals, its session, its working folder.
TEST_F(GrantRunTest, ToolStartsClean) {
  runInChild([&] {
    RunLoop::main().handleTerminationSignals([](int) {});  // blocks SIGINT and SIGTERM here
    std::signal(SIGPIPE, SIG_IGN);
    std::string leaked = dir_ / "leaked-descriptor";
    int fd = ::open(leaked.c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC on purpose
    ASSERT_GE(fd, 0);
    startRecorder({});

    std::string fds = readFile(dir_ / "fds");
    EXPECT_EQ(fds.substr(0, fds.find("--")), "/dev/null\n/dev/null\n/dev/null\n");
    EXPECT_THAT(fds, ::testing::Not(HasSubstr(leaked)));

    std::istringstream proc(readFile(dir_ / "proc"));
    std::string pid, session, blocked, ignored;
    std::getline(proc, pid);
    std::getline(proc, session);
    std::getline(proc, blocked);
    std::getline(proc, ignored);
    EXPECT_EQ(pid, std::to_string(pid_));
    EXPECT_EQ(session, pid) << "the tool leads a session of its own";
    EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
    // glibc's posix_spawn leaves its own two internal signals (32 and 33, below SIGRTMIN)
    // ignored; the C library of the tool takes them over again. No other signal may be ignored.
    ASSERT_THAT(ignored, StartsWith("SigIgn:\t"));
    std::uint64_t ignoredMask = std::stoull(ignored.substr(8), nullptr, 16);
    EXPECT_EQ(ignoredMask & ~((std::uint64_t{1} << 31) | (std::uint64_t{1} << 32)), 0u) << ignored;

    passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    char home[PATH_MAX];
    ASSERT_NE(::realpath(me->pw_dir, home), nullptr);
    EXPECT_EQ(readFile(dir_ / "cwd"), std::string(home) + "\n");
    releaseAndReap();
    ::close(fd);
  });
}

// Fault caught: a tool started with more rights than the caller has. As root, this child keeps
// effective uid 0 with real uid and gid "nobody", as a set-user-id caller would: the tool gets the
// real ids only, nobody's home being missing it starts in "/".
TEST_F(GrantRunTest, ToolNeverRunsWithMoreRightsThanTheRealUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give this process an effective uid above its real one";
  }
  runInChild([&] {
    passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);  // the tool records here as nobody
    ASSERT_EQ(::setresgid(nobody->pw_gid, 0, 0), 0);
    ASSERT_EQ(::setresuid(nobody->pw_uid, 0, 0), 0);
    startRecorder({});
    EXPECT_EQ(readFile(dir_ / "id"),
              std::to_string(nobody->pw_uid) + " " + std::to_string(nobody->pw_gid) + "\n");
    EXPECT_EQ(recordedEnvironment()["USER"], "nobody");
    EXPECT_EQ(recordedEnvironment()["PKEXEC_UID"], std::to_string(nobody->pw_uid));
    struct stat st;
    if (::stat(nobody->pw_dir, &st) != 0) {
      EXPECT_EQ(readFile(dir_ / "cwd"), "/\n");
    }
    releaseAndReap();
  });
}

}  // namespace
}  // namespace kt::test
