#include "FileWatcher/FileWatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AppKit/NSWorkspace.h"
#include "Foundation/NSMutableDictionary.h"
#include "Foundation/NSNotificationCenter.h"
#include "Foundation/RunLoop.h"
#include "Foundation/SeenFile.h"
#include "test_support.h"

// Declared at global scope because it names the C library's variable; inside the unnamed namespace
// it would be a different one. OutsideHolder hands it to its child.
extern char** environ;

// The counts afterwards are compared for equality, so a leak of a single descriptor or watch shows
// at either size; the smaller figure only keeps slow sanitizer runs short.
constexpr int kAddRemoveCycles = kt::test::underSanitizer() ? 1000 : 10000;
constexpr int kWatchersMadeAndDropped = kt::test::underSanitizer() ? 20 : 200;

using Kind = FileChangeKind;

namespace {

// There is no default branch, so a compiler that checks switches can point out a kind added to the
// enum but not here. The texts are also test data: DesktopMirror logs them and a case below
// compares them word for word.
const char* nameOf(FileChangeKind kind) {
  switch (kind) {
    case Kind::Renamed:
      return "renamed";
    case Kind::WrittenTo:
      return "written to";
    case Kind::Deleted:
      return "deleted";
    case Kind::AttributesChanged:
      return "attributes changed";
    case Kind::SizeIncreased:
      return "size increased";
    case Kind::LinkCountChanged:
      return "link count changed";
    case Kind::AccessRevoked:
      return "access revoked";
  }
  return "?";
}

}  // namespace

// Beside the enum, for GoogleTest to find: failures print kinds by name.
void PrintTo(FileChangeKind kind, std::ostream* os) {
  *os << nameOf(kind);
}

namespace {

using namespace std::chrono_literals;
using kt::test::appendTo;
using kt::test::hangGuard;
using kt::test::listFolder;
using kt::test::readFile;
using kt::test::TempDir;
using kt::test::waitUntil;
using kt::test::watchedFiles;
using kt::test::writeFile;

// An absolute path, since posix_spawn does not search PATH.
const std::string kPython = "/usr/bin/python3";

// The start of every script; the watched path comes as argv[1].
const std::string kScriptPrelude = "import mmap, os, sys\np = sys.argv[1]\n";
// The new file is written beside the old one, so the rename stays within one filesystem and swaps
// the name in a single step. The old file loses that name and p names a different file afterwards.
const char* kReplace = "open(p + '.new', 'w').write('new\\n')\nos.rename(p + '.new', p)\n";
// Adds five bytes, so the change shows both as a write and as growth.
const char* kAppend = "open(p, 'a').write('more\\n')\n";

// Returns after the script has exited, so its changes are already made by then. A failed assertion
// here leaves only this function: the case is marked failed, but its caller runs on.
void runScript(const std::string& script, const std::string& path) {
  kt::test::ProcessResult result = kt::test::runPython(kScriptPrelude + script, {path});
  ASSERT_EQ(result.exitCode, 0) << script << "\n" << result.err;
}

// Meant for comparing two readings: a descriptor that the listing itself needs is counted in both
// and cancels out.
int openDescriptors() {
  return static_cast<int>(listFolder("/proc/self/fd").size());
}

// The kernel lists one entry per thread. An ending thread can stay listed for a moment, so callers
// poll for the lower figure.
int threadCount() {
  return static_cast<int>(listFolder("/proc/self/task").size());
}

// Stands in for the desktop: logs each noteFileSystemChanged, and can hold the watcher's thread
// inside the note for one path, so that whatever happens meanwhile waits in the kernel's queue.
class DesktopMirror {
 public:
  // Notes and deliveries share one log, which is what lets a case check their order relative to
  // each other.
  struct Entry {
    std::string path;
    std::string what;  // "note", or the name of a delivered kind
  };

  DesktopMirror()
      : listener_(NSWorkspace::sharedWorkspace().addFileSystemChangeListener(
            [this](const std::string& path) { noted(path); })) {}
  ~DesktopMirror() {
    release();
    listener_.reset();
  }

  // Called on the main thread by Recorder while noted() may be appending on the watcher's thread,
  // hence the lock.
  void record(const std::string& path, std::string what) {
    std::lock_guard lock(mutex_);
    log_.push_back({path, std::move(what)});
  }

  std::vector<std::string> logFor(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> entries;
    for (const Entry& e : log_) {
      if (e.path == path) {
        entries.push_back(e.what);
      }
    }
    return entries;
  }

  // Takes no lock itself because logFor() does; the mutex is not recursive, so neither may be
  // called with it held.
  int notesFor(const std::string& path) const {
    auto entries = logFor(path);
    return static_cast<int>(std::count(entries.begin(), entries.end(), "note"));
  }

  std::set<pid_t> noteThreads() const {
    std::lock_guard lock(mutex_);
    return noteThreads_;
  }

  // The next note for path waits until release().
  void holdAt(const std::string& path) {
    // Call this before making the change, or its note may pass unheld. Clearing held_ keeps
    // waitUntilHeld() from answering for an earlier hold.
    std::lock_guard lock(mutex_);
    holdPath_ = path;
    held_ = false;
  }
  // Gives false if no note for the held path arrives in time, so a silent watcher fails the case
  // rather than hanging it.
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, hangGuard(), [this] { return held_; });
  }
  // Also forgets the path, so later notes for it pass straight through until the next holdAt().
  // With no thread waiting, it just moves the count on.
  void release() {
    std::lock_guard lock(mutex_);
    holdPath_.reset();
    ++releases_;
    changed_.notify_all();
  }

 private:
  // Runs on whichever thread tells the workspace of a change. The note is logged before the wait,
  // so a held note already counts in notesFor(). The wait has a time limit, so a case that never
  // releases cannot block that thread forever.
  void noted(const std::string& path) {
    std::unique_lock lock(mutex_);
    log_.push_back({path, "note"});
    noteThreads_.insert(::gettid());
    if (holdPath_ && *holdPath_ == path) {
      held_ = true;
      changed_.notify_all();
      // A count, not the flag: the next hold may be set before this thread wakes.
      std::uint64_t releases = releases_;
      // If the count was 4 on entry, release() makes it 5 and the wait ends, even when another
      // holdAt() has reset held_ and holdPath_ in between.
      changed_.wait_for(lock, hangGuard(), [&] { return releases_ != releases; });
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> log_;
  std::set<pid_t> noteThreads_;
  std::optional<std::string> holdPath_;
  bool held_ = false;
  std::uint64_t releases_ = 0;
  kt::Registration listener_;
};

// Keeps every event in the order of delivery. It has no lock, since deliveries and the cases' own
// reads both happen on the main thread, which each delivery checks.
class Recorder : public FileWatcherDelegate {
 public:
  // The mirror is not owned and must outlive the recorder; null means deliveries are not copied to
  // a desktop log.
  explicit Recorder(DesktopMirror* desktop = nullptr) : desktop_(desktop) {}

  void watcherObservedChange(FileWatcher& watcher, FileChangeKind kind, const std::string& path) override {
    EXPECT_TRUE(kt::RunLoop::isMainThread());
    events_.emplace_back(path, kind);
    if (desktop_) {
      desktop_->record(path, nameOf(kind));
    }
    // Comes last, after the event is stored: the hook may replace the delegate or let go of the
    // watcher, and the event that led to it must be on record by then.
    if (onEvent) {
      onEvent(watcher, kind, path);
    }
  }

  // Filters by path because the gate and marker files give events of their own, which would
  // otherwise mix with those under test.
  std::vector<FileChangeKind> kindsFor(const std::string& path) const {
    std::vector<FileChangeKind> kinds;
    for (const auto& [p, kind] : events_) {
      if (p == path) {
        kinds.push_back(kind);
      }
    }
    return kinds;
  }

  std::function<void(FileWatcher&, FileChangeKind, const std::string&)> onEvent;

 private:
  DesktopMirror* desktop_;
  std::vector<std::pair<std::string, FileChangeKind>> events_;
};

// Another process that holds a file open until this goes.
class OutsideHolder {
 public:
  // Returns once the child has the file open: the child prints a line after opening it, and the
  // constructor waits for that line. The child then blocks reading its standard input, which keeps
  // the file open until the destructor closes the other end.
  explicit OutsideHolder(const std::string& path) {
    int toChild[2], fromChild[2];
    // Close-on-exec keeps the child from inheriting the raw pipe ends; the copies that dup2 makes
    // at 0 and 1 lose the flag and survive. If the child kept the write end of its own input, it
    // would never see end of file and never exit.
    EXPECT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::string script = "import sys\nf = open(sys.argv[1])\nprint('open', flush=True)\nsys.stdin.read()\n";
    std::vector<std::string> args{kPython, "-c", script, path};
    // These pointers lead into the strings of args, so args is filled completely first and must
    // stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    // The argument array must end with a null pointer.
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, kPython.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    release_ = toChild[1];
    EXPECT_EQ(rc, 0) << "cannot start " << kPython;
    std::string said;
    auto deadline = std::chrono::steady_clock::now() + hangGuard();
    // Reads until the line is complete, since a pipe may hand it over in pieces. Polling 50 ms at
    // a time lets the deadline be checked even if the child prints nothing, and a failed spawn
    // skips the loop.
    while (rc == 0 && said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fromChild[0], POLLIN, 0};
      char chunk[16];
      if (::poll(&ready, 1, 50) == 1) {
        ssize_t n = ::read(fromChild[0], chunk, sizeof chunk);
        // Zero means the child has closed its output, so no line can follow; going on would spin
        // until the deadline.
        if (n <= 0) {
          break;
        }
        said.append(chunk, static_cast<std::size_t>(n));
      }
    }
    EXPECT_EQ(said, "open\n") << "the holder did not open " << path;
    ::close(fromChild[0]);
  }
  // The order matters: closing the pipe ends the child's read and lets it exit, and only then can
  // waitpid return. Waiting first would wait forever.
  ~OutsideHolder() {
    ::close(release_);
    if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  OutsideHolder(const OutsideHolder&) = delete;
  OutsideHolder& operator=(const OutsideHolder&) = delete;

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// Gives each case a watched folder with three files: the one under test, and two helpers whose
// writes show how far the watcher's thread has come. The gate opens a group of changes in
// asOneChange(); the marker closes the books in settle(). Assertions are made per path, so the
// helpers' events do not disturb them.
class FileWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(path_, "hello\n");
    writeFile(gate_, "");
    writeFile(marker_, "");
    watcher_ = FileWatcher::create();
    ASSERT_TRUE(watcher_);
    watcher_->setDelegate(recorder_);
    // The helpers are watched before a case adds its own path, and for writes alone, which is what
    // appendTo() makes.
    watcher_->addPath(gate_, kindBit(Kind::WrittenTo));
    watcher_->addPath(marker_, kindBit(Kind::WrittenTo));
  }

  void TearDown() override {
    desktop_.release();  // a failed case may have left the watcher's thread held
    watcher_.reset();
  }

  // Everything `action` does reaches the watcher in one read: its thread is held meanwhile.
  void asOneChange(const std::function<void()>& action) {
    // The hold is set before the gate is written, so the note cannot slip past. Once the thread is
    // stopped there, whatever the action does piles up in the queue and is taken together after
    // release(). Nothing is delivered yet on return, so settle() must follow before results are
    // compared.
    desktop_.holdAt(gate_);
    appendTo(gate_);
    ASSERT_TRUE(desktop_.waitUntilHeld()) << "the watcher never reported the gate file";
    action();
    desktop_.release();
  }

  // Delivers every change made so far. Once the watcher's thread has reached a change made now,
  // the earlier ones have been posted, so a task posted then runs after their delivery.
  void settle() {
    // The kernel keeps changes in order, so a thread stopped at the marker's note has dealt with
    // what came before it. The marker's own event is still to be posted and may be delivered after
    // this returns.
    desktop_.holdAt(marker_);
    appendTo(marker_);
    ASSERT_TRUE(desktop_.waitUntilHeld()) << "the watcher never reported the marker file";
    auto done = std::make_shared<bool>(false);
    // The flag is shared with the task: if the wait runs out and this function returns, a task
    // that runs later still writes to live memory.
    kt::RunLoop::main().post([done] { *done = true; });
    desktop_.release();
    ASSERT_TRUE(waitUntil([&] { return *done; }));
  }

  DesktopMirror desktop_;  // first: it outlives the watchers whose thread calls it
  // Order counts here: the paths are built from the folder and the recorder takes the mirror's
  // address, so both come earlier. Destruction runs in reverse, watcher first.
  TempDir dir_;
  const std::string path_ = dir_ / "watched";
  const std::string gate_ = dir_ / "gate";
  const std::string marker_ = dir_ / "marker";
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>(&desktop_);
  std::shared_ptr<FileWatcher> watcher_;
};

// One change to the watched file, made by another process, and the events it gives.
enum class Setup { None, SecondName, HeldOpen };

// The setup is made before the path is added, so it gives no event itself; the script runs while
// the path is watched.
struct KindsCase {
  const char* name;
  const char* script;  // python3, after kScriptPrelude
  std::vector<FileChangeKind> expected;
  Setup setup = Setup::None;
};

// The expected order is the order of delivery within one change, not that of the script's steps.
// SeveralKindsInOneChange links, changes the mode, appends and renames, yet Renamed comes first
// and LinkCountChanged last.
const KindsCase kKindsCases[] = {
    // The atomic save: the watch rests on the file object, so the old file is gone.
    {"ReplacedByRename", kReplace, {Kind::Deleted, Kind::LinkCountChanged}},
    // IN_DELETE_SELF waits for the last holder; deletion must not wait with it.
    {"ReplacedWhileAnotherProcessHoldsItOpen",
     kReplace,
     {Kind::Deleted, Kind::LinkCountChanged},
     Setup::HeldOpen},
    {"Unlinked", "os.unlink(p)\n", {Kind::Deleted, Kind::LinkCountChanged}},
    {"WrittenInPlace",
     "fd = os.open(p, os.O_WRONLY)\nos.pwrite(fd, b'J', 0)\nos.close(fd)\n",
     {Kind::WrittenTo}},
    {"Appended", kAppend, {Kind::WrittenTo, Kind::SizeIncreased}},
    {"TruncatedSmaller", "os.truncate(p, 2)\n", {Kind::WrittenTo}},
    // Only IN_CLOSE_WRITE shows it.
    {"StoredThroughASharedMapping",
     "f = open(p, 'r+b')\nm = mmap.mmap(f.fileno(), 0)\nm[0] = 74\nm.close()\nf.close()\n",
     {Kind::WrittenTo}},
    {"ModeChanged", "os.chmod(p, 0o600)\n", {Kind::AttributesChanged}},
    {"TimesSet", "os.utime(p, (0, 0))\n", {Kind::AttributesChanged}},
    {"HardLinkAdded", "os.link(p, p + '.link')\n", {Kind::LinkCountChanged}},
    {"ItsOtherNameUnlinked", "os.unlink(p + '.twin')\n", {Kind::LinkCountChanged}, Setup::SecondName},
    // The file lives on under its other name, but the path now names another file.
    {"ReplacedWhileItHasASecondName", kReplace, {Kind::Deleted, Kind::LinkCountChanged}, Setup::SecondName},
    {"MovedAway", "os.rename(p, p + '.moved')\n", {Kind::Renamed}},
    {"OnlyRead", "open(p).read()\n", {}},
    {"SeveralKindsInOneChange",
     "os.link(p, p + '.link')\nos.chmod(p, 0o600)\nopen(p, 'a').write('more\\n')\nos.rename(p, p + "
     "'.moved')\n",
     {Kind::Renamed, Kind::WrittenTo, Kind::AttributesChanged, Kind::SizeIncreased, Kind::LinkCountChanged}},
    {"WrittenInPlaceThenReplaced",
     "fd = os.open(p, os.O_WRONLY)\nos.pwrite(fd, b'J', 0)\nos.close(fd)\n"
     "open(p + '.new', 'w').write('new\\n')\nos.rename(p + '.new', p)\n",
     {Kind::WrittenTo, Kind::Deleted, Kind::LinkCountChanged}},
    {"AppendedThenUnlinked",
     "open(p, 'a').write('more\\n')\nos.unlink(p)\n",
     {Kind::WrittenTo, Kind::Deleted, Kind::SizeIncreased, Kind::LinkCountChanged}},
};

// Joins the fixture to the parameter interface, so each row gets a fresh folder, watcher and log.
class FileWatcherKinds : public FileWatcherTest, public ::testing::WithParamInterface<KindsCase> {};

TEST_P(FileWatcherKinds, OneChangeGivesOneEventPerKindInOrderAndOneNoteToTheDesktop) {
  const KindsCase& c = GetParam();
  if (c.setup == Setup::SecondName) {
    ASSERT_EQ(::link(path_.c_str(), (path_ + ".twin").c_str()), 0);
  }
  // Lives to the end of the case, so the replaced file is still open elsewhere while the watcher
  // must report its deletion.
  std::optional<OutsideHolder> holder;
  if (c.setup == Setup::HeldOpen) {
    holder.emplace(path_);
  }
  watcher_->addPath(path_);

  asOneChange([&] { runScript(c.script, path_); });
  settle();

  EXPECT_EQ(recorder_->kindsFor(path_), c.expected);
  // However many kinds a change holds, the desktop hears of it once: five for
  // SeveralKindsInOneChange still make one note, and OnlyRead makes none.
  EXPECT_EQ(desktop_.notesFor(path_), c.expected.empty() ? 0 : 1);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Changes, FileWatcherKinds, ::testing::ValuesIn(kKindsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file the caller read before watching it: what happened to it between the read and the watch
// is inferred from its status, as after lost events, and reported once the watch stands.
struct SeenCase {
  const char* name;
  const char* script;  // run between the caller's look at the file and the watch
  std::vector<FileChangeKind> expected;
};

// The same scripts as in the table above give the same kinds there, although here no watch exists
// while they run.
const SeenCase kSeenCases[] = {
    {"ReplacedByRename", kReplace, {Kind::Deleted, Kind::LinkCountChanged}},
    {"Appended", kAppend, {Kind::WrittenTo, Kind::SizeIncreased}},
    {"MovedAway", "os.rename(p, p + '.moved')\n", {Kind::Renamed}},
    {"ModeChanged", "os.chmod(p, 0o600)\n", {Kind::AttributesChanged}},
    {"OnlyRead", "open(p).read()\n", {}},
};

class FileWatcherSeenFile : public FileWatcherTest, public ::testing::WithParamInterface<SeenCase> {};

TEST_P(FileWatcherSeenFile, ChangesSinceTheCallersLookAreReportedAndLaterOnesHeard) {
  const SeenCase& c = GetParam();
  // The look is taken before the script runs; the watcher can later compare the file and the path
  // with it.
  std::optional<SeenFile> seen =
      SeenFile::of(kt::FileDescriptor(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_TRUE(seen);
  runScript(c.script, path_);
  watcher_->addPath(path_, *seen);
  seen.reset();  // the watch holds the file by a descriptor of its own
  settle();
  EXPECT_EQ(recorder_->kindsFor(path_), c.expected);

  // With nothing to report at first, silence could also mean that no watch was placed. A
  // replacement made now must be heard, which rules that out.
  if (c.expected.empty()) {
    asOneChange([&] { runScript(kReplace, path_); });
    settle();
    EXPECT_EQ(recorder_->kindsFor(path_), (std::vector{Kind::Deleted, Kind::LinkCountChanged}));
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, FileWatcherSeenFile, ::testing::ValuesIn(kSeenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileWatcherTest, MovedAwayFileIsFollowedUnderThePathItWasAddedAs) {
  std::string moved = path_ + ".moved";
  watcher_->addPath(path_);

  asOneChange([&] { runScript("os.rename(p, p + '.moved')\n", path_); });
  // The script now gets the new name, but the events must still carry the old one. Each group
  // begins with its own gate write, which the watcher reaches after the previous group, so the
  // three stay three changes.
  asOneChange([&] { runScript(kAppend, moved); });
  asOneChange([&] { runScript("os.unlink(p)\n", moved); });
  settle();

  EXPECT_EQ(recorder_->kindsFor(path_), (std::vector{Kind::Renamed, Kind::WrittenTo, Kind::SizeIncreased,
                                                     Kind::Deleted, Kind::LinkCountChanged}));
  EXPECT_TRUE(recorder_->kindsFor(moved).empty());
}

TEST_F(FileWatcherTest, AddingAWatchedPathAgainLeavesTheWatchOnTheFirstFile) {
  std::string moved = path_ + ".moved";
  watcher_->addPath(path_);
  // Two files exist after this: the first one under its new name, and another at the watched path.
  // The appends below tell them apart.
  asOneChange([&] { runScript("os.rename(p, p + '.moved')\nopen(p, 'w').write('new\\n')\n", path_); });

  watcher_->addPath(path_);
  asOneChange([&] { runScript(kAppend, moved); });
  asOneChange([&] { runScript(kAppend, path_); });  // the file that took the path: not watched
  settle();

  EXPECT_EQ(recorder_->kindsFor(path_), (std::vector{Kind::Renamed, Kind::WrittenTo, Kind::SizeIncreased}));
}

TEST_F(FileWatcherTest, AfterDeletedNothingIsReportedUntilThePathIsRemovedAndAddedAgain) {
  const std::vector deleted{Kind::Deleted, Kind::LinkCountChanged};
  int watches = watchedFiles();
  watcher_->addPath(path_);
  EXPECT_EQ(watchedFiles(), watches + 1);

  asOneChange([&] { runScript(kReplace, path_); });
  settle();
  EXPECT_EQ(recorder_->kindsFor(path_), deleted);
  // Ended by the watcher's thread once the change is handed over.
  EXPECT_TRUE(waitUntil([&] { return watchedFiles() == watches; })) << "the gone file's watch was kept";

  // Still added, so this does nothing: the store relies on removing first.
  watcher_->addPath(path_);
  asOneChange([&] { runScript(kAppend, path_); });
  asOneChange([&] { runScript(kReplace, path_); });
  settle();
  EXPECT_EQ(recorder_->kindsFor(path_), deleted);

  watcher_->removePath(path_);
  watcher_->addPath(path_);
  asOneChange([&] { runScript(kReplace, path_); });
  settle();
  EXPECT_EQ(recorder_->kindsFor(path_),
            (std::vector{Kind::Deleted, Kind::LinkCountChanged, Kind::Deleted, Kind::LinkCountChanged}));
}

TEST_F(FileWatcherTest, NothingIsWatchedOrRetriedWhereNoFileCanBeOpened) {
  std::string missing = dir_ / "missing", dangling = dir_ / "dangling", target = dir_ / "target";
  ASSERT_EQ(::symlink(target.c_str(), dangling.c_str()), 0);
  int watches = watchedFiles();

  watcher_->addPath(missing);
  watcher_->addPath(dangling);
  EXPECT_EQ(watchedFiles(), watches);

  writeFile(missing, "late\n");
  writeFile(target, "late\n");
  asOneChange([&] {
    runScript(kAppend, missing);
    runScript(kAppend, dangling);
  });
  settle();
  EXPECT_TRUE(recorder_->kindsFor(missing).empty());
  EXPECT_TRUE(recorder_->kindsFor(dangling).empty());
  EXPECT_EQ(desktop_.notesFor(missing), 0);

  // Nothing was recorded for the path, so adding it now that a file stands there watches it.
  watcher_->addPath(missing);
  asOneChange([&] { runScript(kAppend, missing); });
  settle();
  EXPECT_EQ(recorder_->kindsFor(missing), (std::vector{Kind::WrittenTo, Kind::SizeIncreased}));
}

TEST_F(FileWatcherTest, ReportsOnlyTheKindsNamedWhenAdded) {
  // The first change gives a mode change, a write and growth, of which growth passes; the second
  // gives a deletion and a link count change, of which the deletion passes.
  watcher_->addPath(path_, kindBit(Kind::Deleted) | kindBit(Kind::SizeIncreased));

  asOneChange([&] { runScript(std::string("os.chmod(p, 0o600)\n") + kAppend, path_); });
  asOneChange([&] { runScript(kReplace, path_); });
  settle();

  EXPECT_EQ(recorder_->kindsFor(path_), (std::vector{Kind::SizeIncreased, Kind::Deleted}));
}

TEST_F(FileWatcherTest, RemovingAPathStillDeliversTheEventsOnTheirWay) {
  watcher_->addPath(path_);

  // Held at the marker's note, the watcher has already posted the earlier change.
  desktop_.holdAt(marker_);
  // Made before the marker is written, so it comes first in the queue. This thread then waits on a
  // condition variable without turning the run loop, so the change is posted but not delivered
  // when the path is removed.
  runScript(kAppend, path_);
  appendTo(marker_);
  ASSERT_TRUE(desktop_.waitUntilHeld());
  watcher_->removePath(path_);
  desktop_.release();
  settle();
  EXPECT_EQ(recorder_->kindsFor(path_), (std::vector{Kind::WrittenTo, Kind::SizeIncreased}));

  asOneChange([&] { runScript(kReplace, path_); });
  settle();
  EXPECT_EQ(recorder_->kindsFor(path_), (std::vector{Kind::WrittenTo, Kind::SizeIncreased}));
}

TEST_F(FileWatcherTest, DesktopIsToldOncePerChangeFromTheWatchersThreadBeforeDelivery) {
  watcher_->addPath(path_);

  asOneChange([&] { runScript(kAppend, path_); });
  settle();
  asOneChange([&] { runScript("os.chmod(p, 0o600)\n", path_); });
  settle();

  EXPECT_EQ(desktop_.logFor(path_),
            (std::vector<std::string>{"note", "written to", "size increased", "note", "attributes changed"}));
  // On Linux the main thread's id equals the process id, so finding it in the set would mean a
  // note came from there.
  EXPECT_FALSE(desktop_.noteThreads().count(::getpid())) << "the desktop was told from the main thread";
}

TEST_F(FileWatcherTest, WithoutADelegateEventsAreAnnouncedOnTheWorkspaceCentreOnly) {
  struct Announcement {
    const void* object;
    std::string path;
    std::int64_t kind;
  };
  std::vector<Announcement> announced;
  // Counts announcements on the default centre, to show that they stay on the workspace's own.
  int onDefaultCentre = 0;
  auto observation = NSWorkspace::sharedWorkspace().notificationCenter().addObserverForName(
      kFileWatcherChangeNotification, nullptr, [&](const NSNotification& n) {
        EXPECT_TRUE(kt::RunLoop::isMainThread());
        ASSERT_TRUE(n.userInfo);
        const PlistValue* path = n.userInfo->objectForKey(kFileWatcherPathKey);
        const PlistValue* kind = n.userInfo->objectForKey(kFileWatcherKindKey);
        ASSERT_TRUE(path && path->is<std::string>() && kind && kind->is<PlistInteger>());
        announced.push_back(
            {n.object.get(), *path->get<std::string>(), kind->get<PlistInteger>()->asSigned()});
      });
  auto defaultObservation = NSNotificationCenter::defaultCenter().addObserverForName(
      kFileWatcherChangeNotification, nullptr, [&](const NSNotification&) { ++onDefaultCentre; });
  // With no delegate set, the gate and marker are announced too, so the list is filtered by path.
  // The object is compared by address, to check that it is this very watcher.
  auto announcedFor = [&](const std::string& path) {
    std::vector<FileChangeKind> kinds;
    for (const Announcement& a : announced) {
      if (a.path == path) {
        EXPECT_EQ(a.object, watcher_.get());
        kinds.push_back(static_cast<FileChangeKind>(a.kind));
      }
    }
    return kinds;
  };
  watcher_->addPath(path_);

  watcher_->setDelegate(nullptr);
  asOneChange([&] { runScript(kAppend, path_); });
  settle();
  EXPECT_EQ(announcedFor(path_), (std::vector{Kind::WrittenTo, Kind::SizeIncreased}));

  // With a delegate back in place, the mode change must reach it alone: the list of announcements
  // stays at the two from before.
  watcher_->setDelegate(recorder_);
  asOneChange([&] { runScript("os.chmod(p, 0o600)\n", path_); });
  settle();
  EXPECT_EQ(recorder_->kindsFor(path_), std::vector{Kind::AttributesChanged});
  EXPECT_EQ(announcedFor(path_), (std::vector{Kind::WrittenTo, Kind::SizeIncreased}));
  EXPECT_EQ(onDefaultCentre, 0);
}

TEST_F(FileWatcherTest, TheDelegateIsLookedUpAtEachDelivery) {
  watcher_->addPath(path_);
  std::vector<FileChangeKind> announced;
  auto observation = NSWorkspace::sharedWorkspace().notificationCenter().addObserverForName(
      kFileWatcherChangeNotification, nullptr, [&](const NSNotification& n) {
        if (*n.userInfo->objectForKey(kFileWatcherPathKey)->get<std::string>() == path_) {
          announced.push_back(static_cast<FileChangeKind>(
              n.userInfo->objectForKey(kFileWatcherKindKey)->get<PlistInteger>()->asSigned()));
        }
      });

  // Seen while no delegate was set, delivered after one was: the store adds the path first.
  watcher_->setDelegate(nullptr);
  desktop_.holdAt(marker_);
  runScript(kAppend, path_);
  appendTo(marker_);
  ASSERT_TRUE(desktop_.waitUntilHeld());
  auto second = std::make_shared<Recorder>();
  // Ownership passes to the watcher below, leaving this weak pointer as the case's only link; that
  // it can still be locked shows that the watcher keeps its delegate alive.
  std::weak_ptr<Recorder> secondWatch = second;
  watcher_->setDelegate(std::move(second));
  desktop_.release();
  settle();
  auto secondKept = secondWatch.lock();
  ASSERT_TRUE(secondKept) << "the watcher does not own its delegate";
  EXPECT_EQ(secondKept->kindsFor(path_), (std::vector{Kind::WrittenTo, Kind::SizeIncreased}));
  EXPECT_TRUE(announced.empty());

  // Replaced from inside a callback: the rest of the same change goes to the new delegate.
  secondKept->onEvent = [&](FileWatcher& watcher, FileChangeKind, const std::string& path) {
    // The gate's write is delivered before the change under test. Without this check it would swap
    // the delegate too early, and both kinds would go to the new one.
    if (path == path_) {
      watcher.setDelegate(recorder_);
    }
  };
  asOneChange([&] { runScript(kAppend, path_); });
  settle();
  // The append gives two events: the second recorder gets the write and swaps itself out, so the
  // growth goes to the first one.
  EXPECT_EQ(secondKept->kindsFor(path_),
            (std::vector{Kind::WrittenTo, Kind::SizeIncreased, Kind::WrittenTo}));
  EXPECT_EQ(recorder_->kindsFor(path_), std::vector{Kind::SizeIncreased});

  // Cleared from inside a callback: the rest is announced instead.
  recorder_->onEvent = [&](FileWatcher& watcher, FileChangeKind, const std::string& path) {
    if (path == path_) {
      watcher.setDelegate(nullptr);
    }
  };
  asOneChange([&] { runScript(kAppend, path_); });
  settle();
  // Here the first recorder gets the write and clears itself, so the growth finds no delegate and
  // is announced.
  EXPECT_EQ(recorder_->kindsFor(path_), (std::vector{Kind::SizeIncreased, Kind::WrittenTo}));
  EXPECT_EQ(announced, std::vector{Kind::SizeIncreased});
}

TEST_F(FileWatcherTest, ACallbackMayRemoveAndAddItsPathWithoutBeingCalledBackInside) {
  int depth = 0;
  int renewals = 0;
  // The store's way: on deleted, renew the watch onto the file that stands at the path now.
  recorder_->onEvent = [&](FileWatcher& watcher, FileChangeKind kind, const std::string& path) {
    EXPECT_EQ(depth, 0) << "an event was delivered from inside add, remove or the setting of the delegate";
    if (kind != Kind::Deleted) {
      return;
    }
    // Above zero only during the three calls that follow, so an event delivered from inside one of
    // them would fail the check at the top.
    ++depth;
    watcher.removePath(path);
    watcher.addPath(path);
    watcher.setDelegate(recorder_);
    --depth;
    ++renewals;
  };
  watcher_->addPath(path_);

  // Each round relies on the watch renewed in the one before; if a renewal failed, the next
  // replacement would go unheard.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    asOneChange([&] { runScript(kReplace, path_); });
    settle();
    EXPECT_EQ(renewals, i);
  }
  // Three rounds of Deleted and LinkCountChanged. The second kind of each change still arrives,
  // although the path was removed and added again during the first.
  EXPECT_EQ(recorder_->kindsFor(path_).size(), 6u);
}

TEST_F(FileWatcherTest, TwoPathsNamingOneFileShareOneWatch) {
  std::string twin = path_ + ".twin";
  ASSERT_EQ(::link(path_.c_str(), twin.c_str()), 0);
  int watches = watchedFiles();
  const std::vector appended{Kind::WrittenTo, Kind::SizeIncreased};

  watcher_->addPath(path_);
  watcher_->addPath(twin);
  EXPECT_EQ(watchedFiles(), watches + 1);
  asOneChange([&] { runScript(kAppend, path_); });
  settle();
  EXPECT_EQ(recorder_->kindsFor(path_), appended);
  EXPECT_EQ(recorder_->kindsFor(twin), appended);

  watcher_->removePath(path_);
  EXPECT_EQ(watchedFiles(), watches + 1);
  asOneChange([&] { runScript(kAppend, twin); });
  settle();
  EXPECT_EQ(recorder_->kindsFor(path_), appended);
  EXPECT_EQ(recorder_->kindsFor(twin),
            (std::vector{Kind::WrittenTo, Kind::SizeIncreased, Kind::WrittenTo, Kind::SizeIncreased}));

  // A file renamed onto one of the names: deleted for that path only.
  watcher_->addPath(path_);
  EXPECT_EQ(watchedFiles(), watches + 1);
  asOneChange([&] { runScript(kReplace, path_); });
  settle();
  EXPECT_EQ(recorder_->kindsFor(path_),
            (std::vector{Kind::WrittenTo, Kind::SizeIncreased, Kind::Deleted, Kind::LinkCountChanged}));
  EXPECT_EQ(recorder_->kindsFor(twin).back(), Kind::LinkCountChanged);
  EXPECT_EQ(recorder_->kindsFor(twin).size(), 5u);

  watcher_->removePath(twin);
  EXPECT_EQ(watchedFiles(), watches);
}

// The kernel gives a file watched again the number of its watch while that watch still stands:
// a watch that a change ended, and that the watcher's thread is about to remove, must not take the
// new path's watch with it, nor be left behind.
TEST_F(FileWatcherTest, AFileAddedByItsOtherNameWhileItsEndedWatchIsLetGoStaysWatched) {
  std::string twin = path_ + ".twin";
  ASSERT_EQ(::link(path_.c_str(), twin.c_str()), 0);
  int watches = watchedFiles();
  watcher_->addPath(path_);

  desktop_.holdAt(path_);
  runScript(kReplace, path_);
  ASSERT_TRUE(desktop_.waitUntilHeld()) << "the replacement was never reported";
  watcher_->addPath(twin);  // the file, which keeps its other name
  desktop_.release();
  settle();
  EXPECT_EQ(recorder_->kindsFor(path_), (std::vector{Kind::Deleted, Kind::LinkCountChanged}));
  EXPECT_TRUE(waitUntil([&] { return watchedFiles() == watches + 1; })) << watchedFiles() - watches;

  asOneChange([&] { runScript(kAppend, twin); });
  settle();
  EXPECT_EQ(recorder_->kindsFor(twin), (std::vector{Kind::WrittenTo, Kind::SizeIncreased}));
  EXPECT_TRUE(watcher_->watches(twin));
  watcher_->removePath(twin);
  watcher_->removePath(path_);
  EXPECT_EQ(watchedFiles(), watches);
}

TEST_F(FileWatcherTest, DestroyedWithAChangeOnItsWayDeliversNothingAndEndsItsThread) {
  watcher_->addPath(path_);
  int threads = threadCount();

  desktop_.holdAt(marker_);
  runScript(kAppend, path_);
  appendTo(marker_);
  ASSERT_TRUE(desktop_.waitUntilHeld());
  auto done = std::make_shared<bool>(false);
  // Queued behind the change's delivery, so once this task has run, that delivery has had its turn
  // and nothing more can come from it.
  kt::RunLoop::main().post([done] { *done = true; });
  // The thread must be free to leave the note before the watcher is destroyed.
  desktop_.release();

  std::weak_ptr<FileWatcher> gone = watcher_;
  watcher_.reset();
  // Checked before the run loop turns again, to show that the delivery on its way does not keep
  // the watcher alive.
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(recorder_.use_count(), 1) << "the destroyed watcher kept its delegate";
  ASSERT_TRUE(waitUntil([&] { return *done; }));
  EXPECT_TRUE(recorder_->kindsFor(path_).empty());
  EXPECT_TRUE(waitUntil([&] { return threadCount() == threads - 1; }));
}

TEST_F(FileWatcherTest, MayBeDestroyedFromItsOwnCallback) {
  watcher_->addPath(path_);
  int threads = threadCount();
  std::weak_ptr<FileWatcher> gone = watcher_;
  recorder_->onEvent = [&](FileWatcher&, FileChangeKind, const std::string& path) {
    if (path == path_) {
      watcher_.reset();  // the last owner lets go
    }
  };

  asOneChange([&] { runScript(kAppend, path_); });
  // settle() cannot be used here: it needs a living watcher to report the marker.
  ASSERT_TRUE(waitUntil([&] { return gone.expired(); }));

  // The change being delivered is delivered whole.
  EXPECT_EQ(recorder_->kindsFor(path_), (std::vector{Kind::WrittenTo, Kind::SizeIncreased}));
  EXPECT_TRUE(waitUntil([&] { return threadCount() == threads - 1; }));
}

TEST_F(FileWatcherTest, AnOverflowedQueueIsResynchronisedFromTheFiles) {
  // The limit differs between machines, so the number of events is worked out from it. Above
  // 1,048,576 the case is skipped.
  long queueLimit = std::stol(readFile("/proc/sys/fs/inotify/max_queued_events"));
  if (queueLimit > (1 << 20)) {
    GTEST_SKIP() << "fs.inotify.max_queued_events is " << queueLimit
                 << ": too many events to make for an overflow";
  }
  std::string moved = dir_ / "moved", replaced = dir_ / "replaced", noisy = dir_ / "noisy";
  writeFile(moved, "m\n");
  writeFile(replaced, "r\n");
  writeFile(noisy, "n\n");
  for (const std::string& p : {path_, moved, replaced}) {
    watcher_->addPath(p);
  }
  // Watched for no kinds, so the flood fills the kernel's queue without a delivery for each event.
  watcher_->addPath(noisy, 0);

  asOneChange([&] {
    // Runs while the watcher's thread is held; otherwise it would empty the queue as fast as it
    // fills.
    int fd = ::open(noisy.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Alternate kinds, so the kernel merges none of them: the queue fills up and overflows.
    for (long i = 0; i < queueLimit / 2 + 64; ++i) {
      // Each round makes two events. With a limit of 16384 there are 8192 + 64 = 8256 rounds, or
      // 16512 events: 128 more than fit. Writing at offset 0 keeps the file from growing.
      ASSERT_EQ(::pwrite(fd, "x", 1, 0), 1);
      ASSERT_EQ(::fchmod(fd, i % 2 ? 0600 : 0644), 0);
    }
    ::close(fd);
    // Their events are dropped: only the files themselves can tell.
    runScript(std::string(kAppend) + "os.link(p, p + '.link')\n", path_);
    runScript("os.rename(p, p + '.away')\n", moved);
    runScript(kReplace, replaced);
  });
  // After an overflow the files are looked at in no particular order, so the marker's change may
  // be handed over before the others of the same read; the next read comes after all of them.
  settle();
  settle();

  EXPECT_EQ(recorder_->kindsFor(path_),
            (std::vector{Kind::WrittenTo, Kind::SizeIncreased, Kind::LinkCountChanged}));
  EXPECT_EQ(recorder_->kindsFor(moved), std::vector{Kind::Renamed});
  EXPECT_EQ(recorder_->kindsFor(replaced), (std::vector{Kind::Deleted, Kind::LinkCountChanged}));
}

TEST_F(FileWatcherTest, AddAndRemoveCyclesLeaveNoDescriptorsOrWatchesBehind) {
  std::string twin = path_ + ".twin", missing = dir_ / "missing";
  ASSERT_EQ(::link(path_.c_str(), twin.c_str()), 0);
  // The watcher's thread opens the mount table before its first wait; once it has handed a
  // change over, the table is open.
  settle();
  int descriptors = openDescriptors();
  int watches = watchedFiles();

  for (int i = 0; i < kAddRemoveCycles; ++i) {
    watcher_->addPath(path_);
    watcher_->addPath(twin);
    watcher_->addPath(missing);
    watcher_->removePath(i % 2 ? twin : path_);
    watcher_->removePath(i % 2 ? path_ : twin);
    watcher_->removePath(missing);
  }
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_EQ(watchedFiles(), watches);

  watcher_->addPath(path_);
  asOneChange([&] { runScript(kAppend, path_); });
  settle();
  EXPECT_EQ(recorder_->kindsFor(path_), (std::vector{Kind::WrittenTo, Kind::SizeIncreased}));
}

TEST(FileWatcherLifetime, DestructionLetsGoOfWatchesDescriptorsThreadAndDelegate) {
  TempDir dir;
  writeFile(dir / "a", "a\n");
  writeFile(dir / "b", "b\n");
  // What the first watcher brings up for good is not counted: the main run loop's descriptors, and
  // a sanitizer's own thread.
  FileWatcher::create().reset();
  kt::RunLoop::main().runOnce(0ms);
  int descriptors = openDescriptors();
  int watches = watchedFiles();
  int threads = threadCount();

  for (int i = 0; i < kWatchersMadeAndDropped; ++i) {
    auto delegate = std::make_shared<Recorder>();
    std::weak_ptr<Recorder> held = delegate;
    std::shared_ptr<FileWatcher> watcher = FileWatcher::create();
    ASSERT_TRUE(watcher);
    watcher->addPath(dir / "a");
    watcher->addPath(dir / "b");
    watcher->setDelegate(std::move(delegate));
    appendTo(dir / "a");  // a change on its way as the watcher goes
    watcher.reset();
    ASSERT_TRUE(held.expired()) << "the watcher's delegate outlived it";
  }
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_EQ(watchedFiles(), watches);
  EXPECT_TRUE(waitUntil([&] { return threadCount() == threads; }));
}

TEST(FileWatcherCreate, GivesNullWhileCreationIsMadeToFail) {
  // The switch is static and so affects each later creation in the process; it is turned back
  // before the last check, or the following tests would get null.
  FileWatcher::setCreationFailsForTesting(true);
  EXPECT_EQ(FileWatcher::create(), nullptr);
  FileWatcher::setCreationFailsForTesting(false);
  EXPECT_NE(FileWatcher::create(), nullptr);
}

TEST(FileWatcherThread, LeavesTerminationSignalsToTheRunLoop) {
  // The signals go to the whole process and the handlers stay installed, so this runs in a child
  // and leaves the test runner alone.
  kt::test::runInChild([] {
    // Its thread starts before the run loop blocks the signals on the main thread, so only the
    // watcher's own mask keeps a SIGTERM from landing on (and killing) it.
    std::shared_ptr<FileWatcher> watcher = FileWatcher::create();
    ASSERT_TRUE(watcher);
    int received = 0;
    kt::RunLoop::main().handleTerminationSignals([&](int signalNumber) { received = signalNumber; });
    for (int signalNumber : {SIGTERM, SIGINT}) {
      // A signal sent to the process may be given to any thread that does not block it, the
      // watcher's included.
      ASSERT_EQ(::kill(::getpid(), signalNumber), 0);
      EXPECT_TRUE(waitUntil([&] { return received == signalNumber; }));
    }
  });
}

TEST(FileWatcherUnmount, AccessIsRevokedWhenTheFilesystemIsDetachedAndTheFileLetGo) {
  TempDir dir;
  std::string mountPoint = dir / "mnt";
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
  kt::test::ProcessResult probe = kt::test::runProcess(
      {"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs none '" + mountPoint + "'"});
  if (probe.exitCode != 0) {
    GTEST_SKIP()
        << "cannot mount a tmpfs in a mount namespace of our own here (needs root or CAP_SYS_ADMIN): "
        << probe.err;
  }

  kt::test::runInChild([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    // Keep our mounts to ourselves.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("none", mountPoint.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    std::string file = mountPoint + "/file";
    writeFile(file, "x\n");
    int watches = watchedFiles();
    std::shared_ptr<FileWatcher> watcher = FileWatcher::create();
    ASSERT_TRUE(watcher);
    auto recorder = std::make_shared<Recorder>();
    watcher->setDelegate(recorder);
    watcher->addPath(file);

    // The watcher holds the file, so only a lazy unmount goes through while it is watched.
    ASSERT_EQ(::umount2(mountPoint.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    ASSERT_TRUE(waitUntil([&] { return !recorder->kindsFor(file).empty(); }));
    EXPECT_EQ(recorder->kindsFor(file), std::vector{Kind::AccessRevoked});
    EXPECT_TRUE(waitUntil([&] { return watchedFiles() == watches; }))
        << "the watcher still holds the unmounted file";
  });
}

}  // namespace
