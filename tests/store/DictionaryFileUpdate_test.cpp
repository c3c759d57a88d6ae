#include "DictionaryFileUpdate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/AtomicFileWriter.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/NSString.h"
#include "Foundation/PropertyListReader.h"
#include "Foundation/UserRuntimeFolder.h"
#include "test_support.h"

using kt::test::ScopedTempHome;
using Step = DictionaryUpdateError::Step;

namespace {

// Put before each hand-written body below, so that a refused file is refused for its body and not
// for a missing header.
const std::string kXmlHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// Key and value are captured by copy, so the changer can run again on a freshly read dictionary,
// which the last test relies on. It answers Changed even when the key already held this value.
DictionaryChanger setKey(const std::string& key, PlistValue value) {
  return [key, value](PlistDictionary& d) -> kt::Result<DictionaryChange> {
    d.insert_or_assign(key, value);
    return DictionaryChange::Changed;
  };
}

// Answers Unchanged without touching the dictionary, so an update given this one has nothing to
// write.
DictionaryChanger leaveAlone() {
  return [](PlistDictionary&) -> kt::Result<DictionaryChange> { return DictionaryChange::Unchanged; };
}

// A file that can't be read fails the test here but still yields an empty dictionary, so the
// caller's comparison runs and reports as well.
PlistDictionary readBack(const std::string& path) {
  auto contents = PropertyListReader::readDictionaryFile(path);
  EXPECT_TRUE(contents) << contents.error().message;
  return contents ? contents->dictionary : PlistDictionary{};
}

// Whether `user` may open path, tried in a child that becomes that user.
bool canOpenAs(const passwd* user, const std::string& path) {
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  // The switch of user can't be undone, so it happens in a child and the test process stays root.
  pid_t child = ::fork();
  if (child == 0) {
    // The exit status carries the answer: 0 opened, 1 refused, 2 the switch itself failed. _exit
    // keeps the child from running the test program's exit handlers or flushing output buffers
    // copied from the parent.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(2);
    }
    ::_exit(::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  // Status 2 must fail the test, since it would otherwise return false and pass for "this user may
  // not open it".
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become " << user->pw_name;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "owned by <user> with mode 0755", as the folder is.
std::string ownerAndModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const passwd* owner = ::getpwuid(st.st_uid);
  return std::string("owned by ") + (owner ? owner->pw_name : std::to_string(st.st_uid).c_str()) +
         " with mode " + mode;
}

// Where the writers' lock lives: the user's runtime folder (a 0700 folder of ours standing in for
// it), or, without one, the folder holding the file.
enum class LockPlace { RuntimeFolder, PreferencesFolder };

using kt::test::LockHolder;

class WritersLockPlace : public ::testing::TestWithParam<LockPlace> {
 protected:
  void SetUp() override {
    if (GetParam() == LockPlace::RuntimeFolder) {
      ASSERT_EQ(::chmod(runtime_.path().c_str(), 0700), 0);
      runtimePath_ = runtime_.path();
    } else {
      runtimePath_ = runtime_ / "missing";
    }
    previous_ = kt::UserRuntimeFolder::setPathForTesting(&runtimePath_);
  }
  void TearDown() override { kt::UserRuntimeFolder::setPathForTesting(previous_); }

  std::string lockedPath(const std::string& path) {
    auto locked = WritersLock::lockedPathOf(path);
    EXPECT_TRUE(locked) << locked.error().message;
    if (GetParam() == LockPlace::PreferencesFolder) {
      EXPECT_EQ(*locked, folderOfPath(path));
    } else {
      EXPECT_TRUE(locked->starts_with(runtimePath_ + "/morvanta/")) << *locked;
    }
    return locked ? *locked : std::string();
  }

  ScopedTempHome home_;
  // Initialised from home_, so it must stay declared after it.
  const std::string path_ = home_.preferencesPath("Alpha");

 private:
  kt::test::TempDir runtime_;
  std::string runtimePath_;
  const std::string* previous_ = nullptr;
};

std::string PrintToString(LockPlace place) {
  return place == LockPlace::RuntimeFolder ? "RuntimeFolder" : "PreferencesFolder";
}

}  // namespace

// A change that changes nothing must leave no trace: no folders, no lock file, no file.
TEST(DictionaryFileUpdate, NothingToWriteCreatesNothing) {
  ScopedTempHome home;
  const std::string path = home.preferencesPath("Alpha");
  for (bool folderExists : {false, true}) {
    SCOPED_TRACE(folderExists ? "folder exists" : "no folder");
    if (folderExists) {
      std::filesystem::create_directories(folderOfPath(path));
    }
    int runs = 0;
    auto result = updateDictionaryFile(path, [&](PlistDictionary& d) -> kt::Result<DictionaryChange> {
      ++runs;
      EXPECT_TRUE(d.empty());
      return DictionaryChange::Unchanged;
    });
    ASSERT_TRUE(result) << result.error().error.message;
    EXPECT_FALSE(result->written);
    EXPECT_EQ(runs, 1);
    if (folderExists) {
      EXPECT_TRUE(kt::test::listFolder(folderOfPath(path)).empty());
    } else {
      EXPECT_FALSE(kt::test::exists(home.home() + "/Library"));
    }
  }
}

TEST(DictionaryFileUpdate, ChangeIsWrittenOverWhatTheFileHoldsAndNothingElseIsLeft) {
  ScopedTempHome home;
  const std::string path = home.preferencesPath("Alpha");
  // A fresh HOME: the preferences folder is made for the first write.
  auto first = updateDictionaryFile(path, setKey("Counter", PlistValue(std::int64_t{1})));
  ASSERT_TRUE(first) << first.error().error.message;
  EXPECT_TRUE(first->written);
  EXPECT_EQ(first->file->identity(), kt::test::identityOf(path));

  kt::test::writeFile(path, kXmlHead +
                                "<plist version=\"1.0\"><dict><key>Other</key><string>kept</string>"
                                "<key>Counter</key><integer>1</integer></dict></plist>\n");
  auto second = updateDictionaryFile(path, setKey("Counter", PlistValue(std::int64_t{2})));
  ASSERT_TRUE(second) << second.error().error.message;
  PlistDictionary expected{{"Counter", PlistValue(std::int64_t{2})},
                           {"Other", PlistValue(std::string("kept"))}};
  EXPECT_EQ(readBack(path), expected);
  EXPECT_EQ(kt::test::listFolder(folderOfPath(path)),
            std::vector<std::string>{"com.keltorn.Morvanta.Alpha.plist"});

  // Unchanged: the file object stays.
  auto identity = kt::test::identityOf(path);
  ASSERT_TRUE(updateDictionaryFile(path, leaveAlone()));
  EXPECT_EQ(kt::test::identityOf(path), identity);
}

// A save clears our own killed writers' temporary files, but never another tool's: a restore
// running in the folder names its temporary file ".<name>.XXXXXX" too.
TEST(DictionaryFileUpdate, ASaveLeavesOtherToolsTemporaryFiles) {
  ScopedTempHome home;
  const std::string path = home.preferencesPath("Alpha");
  const std::string folder = folderOfPath(path);
  std::filesystem::create_directories(folder);
  const std::string restoring = folder + "/.com.keltorn.Morvanta.Alpha.plist.rsyNc1";
  kt::test::writeFile(restoring, "half a restore");
  kt::test::writeFile(folder + "/.com.keltorn.Morvanta.Alpha.plist.kt-0G1o2N", "a killed save");

  auto result = updateDictionaryFile(path, setKey("A", PlistValue(true)));
  ASSERT_TRUE(result) << result.error().error.message;
  auto left = kt::test::listFolder(folder);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".com.keltorn.Morvanta.Alpha.plist.rsyNc1",
                                            "com.keltorn.Morvanta.Alpha.plist"}));
  EXPECT_EQ(kt::test::readFile(restoring), "half a restore");
}

struct RefusedFile {
  const char* name;
  std::string contents;
  bool folder = false;  // a folder stands at the path instead
};

// The zero-byte file is refused although a missing one counts as an empty dictionary: something is
// there, and it is not a plist.
const RefusedFile kRefused[] = {
    {"ArrayRoot", kXmlHead + "<plist version=\"1.0\"><array/></plist>\n"},
    {"BrokenXml", kXmlHead + "<plist version=\"1.0\"><dict><key>A</key>"},
    {"Empty", ""},
    {"Folder", "", true},
};

// Without this, googletest would print the parameter as raw bytes.
void PrintTo(const RefusedFile& file, std::ostream* out) {
  *out << file.name;
}

class RefusedUpdate : public ::testing::TestWithParam<RefusedFile> {};

// A file that is no dictionary is never replaced by one made from nothing.
TEST_P(RefusedUpdate, LeavesTheFileByteForByteAndRunsNoChange) {
  ScopedTempHome home;
  const std::string path = home.preferencesPath("Alpha");
  std::filesystem::create_directories(folderOfPath(path));
  if (GetParam().folder) {
    std::filesystem::create_directory(path);
  } else {
    kt::test::writeFile(path, GetParam().contents);
  }
  auto identity = kt::test::identityOf(path);
  bool ran = false;
  auto result = updateDictionaryFile(path, [&](PlistDictionary&) -> kt::Result<DictionaryChange> {
    ran = true;
    return DictionaryChange::Changed;
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().step, Step::Reading);
  EXPECT_NE(result.error().error.message.find(path), std::string::npos) << result.error().error.message;
  EXPECT_FALSE(ran);
  EXPECT_EQ(kt::test::identityOf(path), identity);
  if (!GetParam().folder) {
    EXPECT_EQ(kt::test::readFile(path), GetParam().contents);
  }
}

INSTANTIATE_TEST_SUITE_P(DictionaryFileUpdate, RefusedUpdate, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DictionaryFileUpdate, RefusedChangeWritesNothing) {
  ScopedTempHome home;
  const std::string path = home.preferencesPath("Alpha");
  ASSERT_TRUE(updateDictionaryFile(path, setKey("A", PlistValue(true))));
  const std::string before = kt::test::readFile(path);
  auto result = updateDictionaryFile(path, [](PlistDictionary& d) -> kt::Result<DictionaryChange> {
    // Empties the dictionary before failing, to show that a half-made change stays in memory and
    // does not reach the file.
    d.clear();
    return kt::failure("no key 'B'");
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().step, Step::Changing);
  EXPECT_EQ(result.error().error.message, "no key 'B'");
  EXPECT_EQ(kt::test::readFile(path), before);
}

// A writer that finds the lock held says who holds it, and goes on once the holder is gone, even
// when the holder was killed in the middle of its work.
TEST_P(WritersLockPlace, WaiterNamesTheHolderAndGoesOnWhenTheHolderIsKilled) {
  std::filesystem::create_directories(folderOfPath(path_));
  LockHolder holder(lockedPath(path_));

  std::vector<std::string> reports;
  LockWait wait;
  wait.limit = kt::test::hangGuard();
  wait.reportAfter = std::chrono::milliseconds(0);
  wait.onWaiting = [&](const std::string& who) {
    reports.push_back(who);
    holder.kill();
  };
  auto result = updateDictionaryFile(path_, setKey("A", PlistValue(true)), wait);
  ASSERT_TRUE(result) << result.error().error.message;
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "process " + std::to_string(holder.pid()) + " (python3)");
  EXPECT_EQ(readBack(path_), (PlistDictionary{{"A", PlistValue(true)}}));
  // Nothing but the file in the preferences folder.
  EXPECT_EQ(kt::test::listFolder(folderOfPath(path_)),
            std::vector<std::string>{"com.keltorn.Morvanta.Alpha.plist"});
}

TEST_P(WritersLockPlace, WaitThatRunsOutNamesTheHolderAndWritesNothing) {
  ASSERT_TRUE(updateDictionaryFile(path_, setKey("A", PlistValue(true))));
  const std::string before = kt::test::readFile(path_);
  LockHolder holder(lockedPath(path_));

  LockWait wait;
  // Short enough to run out before the default reportAfter, so the holder must be named in the
  // error and not through onWaiting.
  wait.limit = std::chrono::milliseconds(50);
  wait.onWaiting = [](const std::string&) { ADD_FAILURE() << "reported before its time"; };
  auto result = updateDictionaryFile(path_, setKey("A", PlistValue(false)), wait);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().step, Step::Locking);
  EXPECT_EQ(result.error().error.code, EWOULDBLOCK);
  EXPECT_NE(result.error().error.message.find("process " + std::to_string(holder.pid())), std::string::npos)
      << result.error().error.message;
  EXPECT_EQ(kt::test::readFile(path_), before);
}

// Another local user who may read the preferences folder holds it locked: with the runtime
// folder's lock that holds nothing back; without one the save is refused at once, naming that
// user, instead of freezing the writer for the whole wait.
TEST_P(WritersLockPlace, AnotherUsersHolderCannotMakeASaveWait) {
  const passwd* stranger = ::getpwnam("nobody");
  if (::geteuid() != 0 || !stranger) {
    GTEST_SKIP() << "needs root, to hold the lock as nobody";
  }
  ASSERT_TRUE(updateDictionaryFile(path_, setKey("A", PlistValue(true))));
  const std::string before = kt::test::readFile(path_);
  LockHolder holder(folderOfPath(path_), stranger);
  if (GetParam() == LockPlace::RuntimeFolder) {
    EXPECT_FALSE(canOpenAs(stranger, lockedPath(path_))) << "another user can take the lock";
  }

  LockWait wait;
  wait.limit = kt::test::hangGuard();
  wait.reportAfter = std::chrono::milliseconds(0);
  wait.onWaiting = [](const std::string& who) { ADD_FAILURE() << "waited for " << who; };
  auto result = updateDictionaryFile(path_, setKey("A", PlistValue(false)), wait);
  if (GetParam() == LockPlace::RuntimeFolder) {
    ASSERT_TRUE(result) << result.error().error.message;
    EXPECT_EQ(readBack(path_), (PlistDictionary{{"A", PlistValue(false)}}));
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().step, Step::Locking);
    // Not EWOULDBLOCK, which the store would try again for the whole of its limit.
    EXPECT_EQ(result.error().error.code, EACCES);
    const std::string expected = "process " + std::to_string(holder.pid()) + " (python3) of user nobody";
    EXPECT_NE(result.error().error.message.find(expected), std::string::npos) << result.error().error.message;
    EXPECT_NE(result.error().error.message.find(ownerAndModeOf(folderOfPath(path_))), std::string::npos)
        << result.error().error.message;
    EXPECT_EQ(kt::test::readFile(path_), before);
  }
}

// A holder that forked and then ended, or let go of its descriptor while living on (as a process
// that took over an ended holder's pid looks): the lock stays with its child, and /proc/locks
// names a process that does not hold it. In the runtime folder only the user's own processes can
// hold it, so that is waited for like any writer; the folder lock refuses at once, with the
// folder's owner and mode. Fault caught: every writer waiting the whole limit for a pid that will
// never let go.
TEST_P(WritersLockPlace, AHolderThatNoLongerHoldsTheLockCannotMakeASaveWait) {
  struct Case {
    const char* name;
    const char* parentThen;  // python, after it forked and told the child's pid
    const char* says;        // after "process <parent's pid>"
  };
  const Case cases[] = {
      {"ended", "", ", which has ended"},
      {"let go", "os.close(fd)\nwhile True: time.sleep(3600)\n", " (python3), which no longer has it open"},
  };
  // The child left behind comes to this process when its parent ends, to be reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(updateDictionaryFile(path_, setKey("A", PlistValue(true))));
    const std::string before = kt::test::readFile(path_);
    kt::test::BackgroundProcess parent({"/usr/bin/python3", "-c",
                                        std::string("import fcntl, os, sys, time\n"
                                                    "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                                                    "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                                                    "child = os.fork()\n"
                                                    "if child == 0:\n"
                                                    "    os.close(3)\n"
                                                    "    while True: time.sleep(3600)\n"
                                                    "os.write(3, b'%d %d\\n' % (child, fd))\n") +
                                            c.parentThen,
                                        lockedPath(path_)},
                                       {}, 3);
    const auto line = parent.readLine(kt::test::hangGuard());
    ASSERT_TRUE(line);
    std::istringstream fields(*line);
    pid_t child = 0;
    int lockFd = -1;
    ASSERT_TRUE(fields >> child >> lockFd) << *line;
    const pid_t named = parent.pid();
    auto reap = [child] {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    };
    // Until the parent has let go of its descriptor, it holds the lock as any writer does.
    const bool ends = *c.parentThen == '\0';
    if (ends) {
      EXPECT_EQ(parent.wait().exitCode, 0);
    } else {
      const std::string fd = "/proc/" + std::to_string(named) + "/fd/" + std::to_string(lockFd);
      ASSERT_TRUE(kt::test::waitUntil([&] { return ::access(fd.c_str(), F_OK) != 0; }));
    }

    LockWait wait;
    wait.limit = kt::test::hangGuard();
    wait.reportAfter = std::chrono::milliseconds(0);
    std::vector<std::string> reports;
    wait.onWaiting = [&](const std::string& who) {
      reports.push_back(who);
      reap();
    };
    auto result = updateDictionaryFile(path_, setKey("A", PlistValue(false)), wait);
    reap();
    if (GetParam() == LockPlace::RuntimeFolder) {
      ASSERT_TRUE(result) << result.error().error.message;
      EXPECT_EQ(reports.size(), 1u);
      EXPECT_EQ(readBack(path_), (PlistDictionary{{"A", PlistValue(false)}}));
    } else {
      EXPECT_TRUE(reports.empty()) << "waited for " << reports.front();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().step, Step::Locking);
      EXPECT_EQ(result.error().error.code, EACCES);
      const std::string& message = result.error().error.message;
      EXPECT_NE(message.find("process " + std::to_string(named) + c.says), std::string::npos) << message;
      EXPECT_NE(message.find(ownerAndModeOf(folderOfPath(path_))), std::string::npos) << message;
      EXPECT_EQ(kt::test::readFile(path_), before);
    }
  }
}

// Another writer of the user's that takes the lock and lets go of it over and over (a host saving
// at every step of a slider): between two looks at its descriptors it may have let go and taken
// the lock again, through a descriptor opened anew. It is one of the user's writers, to be waited
// for, never refused. Fault caught: a save refused with EACCES, as if a stranger held the lock.
TEST_P(WritersLockPlace, AWriterOfTheUsersThatKeepsRetakingTheLockIsWaitedFor) {
  std::filesystem::create_directories(folderOfPath(path_));
  kt::test::BackgroundProcess writer({"/usr/bin/python3", "-c",
                                      "import fcntl, os, sys, time\n"
                                      "os.write(3, b'ready\\n')\n"
                                      "pc = time.perf_counter\n"
                                      "while True:\n"
                                      "    fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                                      "    fcntl.flock(fd, fcntl.LOCK_EX)\n"
                                      "    t = pc()\n"
                                      "    while pc() - t < 0.00002: pass\n"
                                      "    os.close(fd)\n"
                                      "    t = pc()\n"
                                      "    while pc() - t < 0.00002: pass\n",
                                      lockedPath(path_)},
                                     {}, 3);
  ASSERT_TRUE(writer.readLine(kt::test::hangGuard()));
  LockWait wait;
  wait.limit = kt::test::hangGuard();
  wait.onWaiting = [](const std::string&) {};
  int refused = 0;
  std::string lastRefusal;
  for (int i = 0; i < 2000; ++i) {
    auto result = updateDictionaryFile(path_, setKey("A", PlistValue(static_cast<std::int64_t>(i))), wait);
    if (!result) {
      ++refused;
      lastRefusal = result.error().error.message;
    }
  }
  EXPECT_EQ(refused, 0) << lastRefusal;
}

// A live writer of the user's whose lock is held by a thread the first thread's descriptors do
// not show: one with a descriptor table of its own, or one left running after the first thread
// ended. It is waited for as any writer. Fault caught: a live writer refused as one that let go
// or ended.
TEST_P(WritersLockPlace, AWriterHoldingTheLockInAnotherThreadIsWaitedFor) {
  struct Case {
    const char* name;
    const char* thread;  // python, in the thread that takes the lock
    const char* main;    // python, in the first thread once the lock is taken
  };
  const Case cases[] = {
      {"own descriptor table", "    libc.unshare(0x400)\n", "t.join()\n"},
      {"first thread ended", "", "libc.pthread_exit(None)\n"},
  };
  std::filesystem::create_directories(folderOfPath(path_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kt::test::BackgroundProcess writer({"/usr/bin/python3", "-c",
                                        std::string("import ctypes, fcntl, os, sys, threading, time\n"
                                                    "libc = ctypes.CDLL(None)\n"
                                                    "taken = threading.Event()\n"
                                                    "def hold():\n") +
                                            c.thread +
                                            "    fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                                            "    fcntl.flock(fd, fcntl.LOCK_EX)\n"
                                            "    taken.set()\n"
                                            "    while True: time.sleep(3600)\n"
                                            "t = threading.Thread(target=hold)\n"
                                            "t.start()\n"
                                            "taken.wait()\n"
                                            "os.write(3, b'taken\\n')\n" +
                                            c.main,
                                        lockedPath(path_)},
                                       {}, 3);
    ASSERT_TRUE(writer.readLine(kt::test::hangGuard()));
    LockWait wait;
    wait.limit = kt::test::hangGuard();
    wait.reportAfter = std::chrono::milliseconds(0);
    std::vector<std::string> reports;
    wait.onWaiting = [&](const std::string& who) {
      reports.push_back(who);
      writer.signal(SIGKILL);
    };
    auto result = updateDictionaryFile(path_, setKey("A", PlistValue(true)), wait);
    EXPECT_TRUE(result) << (result ? "" : result.error().error.message);
    EXPECT_EQ(reports.size(), 1u);
  }
}

// The generator's answers become the ends of the test names, such as ".../RuntimeFolder".
INSTANTIATE_TEST_SUITE_P(DictionaryFileUpdate, WritersLockPlace,
                         ::testing::Values(LockPlace::RuntimeFolder, LockPlace::PreferencesFolder),
                         [](const auto& info) { return PrintToString(info.param); });

// Something in the way in the runtime folder: the saves go on under the folder lock, and the
// process says so once, naming what is wrong; a missing runtime folder is no fault and is not
// mentioned. Fault caught: a stray link or a wrong mode there failing every save until repaired.
TEST(DictionaryFileUpdate, AFaultInTheRuntimeFolderFallsBackToTheFolderLockWithOneWarning) {
  struct Case {
    const char* name;
    // Spoils the runtime folder (a fresh 0700 one) or what is in it.
    std::function<void(const std::string& runtime, const std::string& lockFile)> spoil;
    const char* says;  // nullptr: nothing is said
  };
  auto replaceWithLink = [](const std::string& path) {
    std::filesystem::remove_all(path);
    const std::string elsewhere = path + "-elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
  };
  const Case cases[] = {
      {"no runtime folder",
       [](const std::string& runtime, const std::string&) { std::filesystem::remove_all(runtime); }, nullptr},
      {"runtime folder a link",
       [&](const std::string& runtime, const std::string&) { replaceWithLink(runtime); }, "is a link"},
      {"runtime folder open to others",
       [](const std::string& runtime, const std::string&) { ::chmod(runtime.c_str(), 0755); },
       "with mode 0755"},
      {"a file where the runtime folder is",
       [](const std::string& runtime, const std::string&) {
         std::filesystem::remove_all(runtime);
         kt::test::writeFile(runtime, "", 0600);
       },
       "is not a folder"},
      {"a file where morvanta/ is",
       [](const std::string& runtime, const std::string&) {
         std::filesystem::remove_all(runtime + "/morvanta");
         kt::test::writeFile(runtime + "/morvanta", "", 0600);
       },
       "morvanta is not a folder"},
      {"morvanta/ open to others",
       [](const std::string& runtime, const std::string&) { ::chmod((runtime + "/morvanta").c_str(), 0755); },
       "morvanta is owned by"},
      {"the lock file a link",
       [](const std::string&, const std::string& lockFile) {
         ::unlink(lockFile.c_str());
         ASSERT_EQ(::symlink("/dev/null", lockFile.c_str()), 0);
       },
       "Too many levels of symbolic links"},
      {"a folder where the lock file is",
       [](const std::string&, const std::string& lockFile) {
         ::unlink(lockFile.c_str());
         ASSERT_EQ(::mkdir(lockFile.c_str(), 0700), 0);
       },
       "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kt::test::runInChildWithHome([&](const ScopedTempHome& home) {
      const std::string path = home.preferencesPath("Alpha");
      std::filesystem::create_directories(folderOfPath(path));
      kt::test::TempDir parent;
      const std::string runtime = parent / "runtime";
      ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
      kt::UserRuntimeFolder::setPathForTesting(&runtime);
      auto lockFile = WritersLock::lockedPathOf(path);
      ASSERT_TRUE(lockFile && lockFile->starts_with(runtime + "/morvanta/")) << *lockFile;
      c.spoil(runtime, *lockFile);

      const std::string said = parent / "stderr";
      kt::FileDescriptor log(::open(said.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_GE(::dup2(log.get(), STDERR_FILENO), 0);
      for (bool value : {true, false}) {
        auto result = updateDictionaryFile(path, setKey("A", PlistValue(value)));
        ASSERT_TRUE(result) << result.error().error.message;
      }
      auto locked = WritersLock::lockedPathOf(path);
      ASSERT_TRUE(locked) << locked.error().message;
      EXPECT_EQ(*locked, folderOfPath(path));
      EXPECT_EQ(readBack(path), (PlistDictionary{{"A", PlistValue(false)}}));
      const std::string text = kt::test::readFile(said);
      if (!c.says) {
        EXPECT_EQ(text, "");
        return;
      }
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      EXPECT_TRUE(text.starts_with("warning: ")) << text;
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
      EXPECT_NE(text.find("taking the writers' lock on each preferences folder itself instead"),
                std::string::npos)
          << text;
    });
  }
}

// A writer that takes no lock, replacing the file while this update's new file is being flushed.
class OutsideWriterDuringFlush : public FileSystemCalls {
 public:
  // Installs itself as the default calls for as long as it lives; the destructor restores the
  // previous ones, so no later save calls a dead object.
  OutsideWriterDuringFlush(std::string path, int times)
      : path_(std::move(path)), times_(times), previous_(AtomicFileWriter::setDefaultCallsForTesting(this)) {}
  ~OutsideWriterDuringFlush() override { AtomicFileWriter::setDefaultCallsForTesting(previous_); }
  // Replaces the file before the real flush while times_ lasts, numbering each replacement. With
  // times 3, Outside is written as 1, 2 and 3, and further flushes pass straight through.
  int fsync(int fd) override {
    if (times_ > 0) {
      --times_;
      ++replaced_;
      kt::test::replaceFile(path_, kXmlHead + "<plist version=\"1.0\"><dict><key>Outside</key><integer>" +
                                       std::to_string(replaced_) + "</integer></dict></plist>\n");
    }
    return FileSystemCalls::fsync(fd);
  }

 private:
  std::string path_;
  int times_;
  int replaced_ = 0;
  FileSystemCalls* previous_;
};

// Fault caught: the new file renamed over one that a lock-less writer put there after the read.
TEST(DictionaryFileUpdate, AReplacementBeforeTheRenameIsNotUndone) {
  ScopedTempHome home;
  const std::string path = home.preferencesPath("Alpha");
  ASSERT_TRUE(updateDictionaryFile(path, setKey("Mine", PlistValue(true))));
  for (int replacements : {1, 3}) {
    SCOPED_TRACE(std::to_string(replacements) + " replacements");
    OutsideWriterDuringFlush outside(path, replacements);
    auto result = updateDictionaryFile(path, setKey("Mine", PlistValue(false)));
    ASSERT_TRUE(result) << result.error().error.message;
    EXPECT_EQ(readBack(path), (PlistDictionary{{"Mine", PlistValue(false)},
                                               {"Outside", PlistValue(std::int64_t{replacements})}}));
    EXPECT_EQ(kt::test::listFolder(folderOfPath(path)).size(), 1u) << "a given-up temporary file stayed";
  }
}

// Fault caught: after a few overtaken attempts the last one wrote regardless, undoing the other
// program's file and reporting success.
TEST(DictionaryFileUpdate, ReplacementsThatKeepOvertakingTheUpdateMakeItFailAndAreKept) {
  ScopedTempHome home;
  const std::string path = home.preferencesPath("Alpha");
  ASSERT_TRUE(updateDictionaryFile(path, setKey("Mine", PlistValue(true))));
  OutsideWriterDuringFlush outside(path, 1000);
  auto result = updateDictionaryFile(path, setKey("Mine", PlistValue(false)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().step, Step::Writing);
  EXPECT_EQ(result.error().error.code, ECANCELED) << result.error().error.message;
  EXPECT_FALSE(result.error().inPlace);
  const PlistDictionary last = readBack(path);
  ASSERT_TRUE(last.contains("Outside"));
  EXPECT_FALSE(last.contains("Mine")) << "the other program's file was written over";
  EXPECT_EQ(kt::test::listFolder(folderOfPath(path)).size(), 1u) << "a given-up temporary file stayed";
}

// Fault caught: a brand file that links to a file in another folder, and a writer of that file,
// took two locks and undid each other's changes.
TEST_P(WritersLockPlace, ALinkAndTheFileItLinksToTakeOneLock) {
  kt::test::TempDir elsewhere;
  const std::string target = elsewhere / "shared.plist";
  ASSERT_TRUE(updateDictionaryFile(target, setKey("Shared", PlistValue(true))));
  std::filesystem::create_directories(folderOfPath(path_));
  std::filesystem::create_symlink(target, path_);
  LockHolder holder(lockedPath(target));
  LockWait brief;
  brief.limit = std::chrono::milliseconds(100);
  brief.onWaiting = [](const std::string&) {};
  auto result = updateDictionaryFile(path_, setKey("Mine", PlistValue(true)), brief);
  ASSERT_FALSE(result) << "wrote through the link while the target's writer held its lock";
  EXPECT_EQ(result.error().step, Step::Locking);
  EXPECT_EQ(result.error().error.code, EWOULDBLOCK) << result.error().error.message;
  holder.kill();
  ASSERT_TRUE(updateDictionaryFile(path_, setKey("Mine", PlistValue(true)), {}));
  EXPECT_EQ(readBack(target), (PlistDictionary{{"Mine", PlistValue(true)}, {"Shared", PlistValue(true)}}));
}
