#pragma once

// Helpers shared by the test programs: temporary folders, a HOME of their own, child processes
// for cases that need a fresh process, programs run to their end or in the background, waits
// with deadlines, and files.

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/FileIdentity.h"
#include "Foundation/NSNotificationCenter.h"
#include "Foundation/RunLoop.h"

// The sanitizers this program was built with: g++ says so with __SANITIZE_*__, clang through
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define KT_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KT_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KT_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KT_UNDER_TSAN 1
#endif
#endif

struct passwd;

namespace kt::test {

// Whether AddressSanitizer or ThreadSanitizer, which slow everything down, is built in.
constexpr bool underSanitizer() {
#if defined(KT_UNDER_ASAN) || defined(KT_UNDER_TSAN)
  return true;
#else
  return false;
#endif
}

// How long a wait may take before the test counts as hung: generous, and more so under
// sanitizers. Never a time target.
std::chrono::milliseconds hangGuard(std::chrono::milliseconds base = std::chrono::seconds(10));

// A fresh folder that is removed with everything in it when this goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets HOME (and KT_SYSTEM_ROOT) to fresh folders for its lifetime.
class ScopedTempHome {
 public:
  ScopedTempHome();
  ~ScopedTempHome();
  const std::string& home() const { return home_.path(); }
  const std::string& systemRoot() const { return root_.path(); }
  // $HOME/Library/Preferences/com.keltorn.Morvanta.<brand>.plist
  std::string preferencesPath(const std::string& brand) const;

 private:
  TempDir home_;
  TempDir root_;
  std::optional<std::string> oldHome_;
  std::optional<std::string> oldRoot_;
};

// Runs body in a forked child (the store and the authorization exist once per process, so each
// case that binds or authorizes gets a process of its own). The child's GoogleTest failures are
// printed by the child and make the case fail here; a child that hangs past `timeout` is killed
// and fails the case.
void runInChild(const std::function<void()>& body, std::chrono::milliseconds timeout = hangGuard());
// runInChild with a fresh HOME and system root in the child, handed to body.
void runInChildWithHome(const std::function<void(const ScopedTempHome&)>& body,
                        std::chrono::milliseconds timeout = hangGuard());

struct ProcessResult {
  int exitCode = -1;   // -1 when it did not exit normally
  int termSignal = 0;  // the signal that ended it, or 0
  bool timedOut = false;
  std::string out;
  std::string err;
  long peakRssKb = 0;  // the child's peak resident set size
};

// A program run in the background, for cases that act while it runs: replace a file under it,
// signal it, or start a display server for it. Main thread of the test.
class BackgroundProcess {
 public:
  // Starts argv[0] (a path) with argv and the current environment with `env` added or replaced;
  // standard input is `input` (none: /dev/null), standard output and error go to files. With
  // `pipeTo`, the child also gets the write end of a pipe as that descriptor (as Xvfb's
  // -displayfd wants). A child that cannot be started fails the case.
  explicit BackgroundProcess(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env = {},
                             std::optional<int> pipeTo = std::nullopt,
                             const std::optional<std::string>& input = std::nullopt);
  // Kills the child if it still runs, and reaps it.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // 0 when it could not be started.
  pid_t pid() const { return pid_; }
  bool running();
  void signal(int signalNumber) const;

  // A line the child wrote on its pipe, without the newline; nothing when the deadline passes or
  // the child closes the pipe first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);

  // Waits for the child to end (killing it past the deadline) and gives its result.
  ProcessResult wait(std::chrono::milliseconds timeout = hangGuard());

 private:
  TempDir io_;
  pid_t pid_ = 0;
  int pipe_ = -1;
  std::optional<int> status_;
  long peakRssKb_ = 0;
};

// An X server of its own on a free display (Xvfb), or the reason it could not start, for cases
// that need a real display. Stopped when this goes.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // Empty when the server runs.
  const std::string& problem() const { return problem_; }
  // ":<n>", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<BackgroundProcess> server_;
  std::string display_;
  std::string problem_;
};

// A Wayland compositor of its own (Weston's headless backend), or the reason it could not
// start, for cases that need a Wayland display. Its socket lies in a runtime folder of its own;
// stopped when this goes.
class Weston {
 public:
  Weston();
  ~Weston();
  Weston(const Weston&) = delete;
  Weston& operator=(const Weston&) = delete;
  // Empty when the compositor runs.
  const std::string& problem() const { return problem_; }
  // For XDG_RUNTIME_DIR and WAYLAND_DISPLAY.
  const std::string& runtimeFolder() const { return runtime_.path(); }
  const std::string& display() const { return display_; }

 private:
  TempDir runtime_;
  std::unique_ptr<BackgroundProcess> server_;
  std::string display_ = "wayland-kt";
  std::string problem_;
};

// Runs argv[0] (a path) with argv, stdin from `input`, the current environment with `env`
// added or replaced, and a deadline after which the child is killed.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {}, const std::string& input = {},
                         std::chrono::milliseconds timeout = hangGuard());

// Pumps the main run loop until pred() holds or the deadline passes; returns pred().
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = hangGuard());

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents, mode_t mode = 0644);
// Appends one byte to the file in place, as a program that writes to it without replacing it.
void appendTo(const std::string& path);
// Writes to a temporary file beside path and renames it onto path, as another program would.
void replaceFile(const std::string& path, const std::string& contents);
std::optional<FileIdentity> identityOf(const std::string& path);
bool exists(const std::string& path);
// Names in a folder, without . and ..
std::vector<std::string> listFolder(const std::string& path);
// The watches of all this process's inotify instances, as /proc lists them: a file that two
// instances watch counts twice, so a watch left behind shows.
int watchedFiles();
// Whether the folder's filesystem makes nameless files (O_TMPFILE), as the atomic writer does
// where it can; where it cannot, the writer's nameless path cannot be seen there.
bool takesNamelessFiles(const std::string& folder);

// A python process that holds an flock on `path` until it is killed, as a writer stuck (or
// killed) in the middle of its save would. With `stranger`, it opens the path as root and then
// becomes that user, as a local user who may read the folder would hold it.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path, const passwd* stranger = nullptr);
  pid_t pid() const { return process_.pid(); }
  void kill() { process_.signal(SIGKILL); }
  // Kills it and waits until it is gone, and with it the lock.
  void release();

 private:
  BackgroundProcess process_;
};

// Makes sure the user's runtime folder, /run/user/<uid>, is there as a login session makes it,
// for programs under test that look for it there (never in the environment). Where the machine
// has none (CI, root on a console), this process and the children it starts from this thread
// from now on get a mount namespace of their own with a tmpfs on /run/user holding it (needs
// root). Empty when the folder is there; else why it cannot be.
std::string sessionRuntimeFolderProblem();

// How long the main run loop went without a turn while this lived, the work the test itself did
// on the main thread between waits included: a timer every few milliseconds notes the longest
// time between two of its firings. A main thread that blocks shows as a long gap.
class RunLoopProbe {
 public:
  RunLoopProbe();
  std::chrono::milliseconds longestGap() const;

 private:
  void tick();
  kt::Registration timer_;
  kt::RunLoop::Clock::time_point last_;
  kt::RunLoop::Clock::duration longest_{};
};

// Records every notification called `name` that `object` (null: any object) posts on the centre
// while it lives. Delivery runs on the posting thread, so read it on that thread.
class NotificationLog {
 public:
  explicit NotificationLog(std::string name, const void* object = nullptr,
                           NSNotificationCenter& center = NSNotificationCenter::defaultCenter());
  // The observer holds `this`.
  NotificationLog(const NotificationLog&) = delete;
  NotificationLog& operator=(const NotificationLog&) = delete;

  const std::vector<NSNotification>& posted() const { return posted_; }

 private:
  std::vector<NSNotification> posted_;
  kt::Registration observation_;  // last, so it unregisters before posted_ goes
};

// The longest a window may go unanswered: 50 ms, more under sanitizers, which slow every turn.
std::chrono::milliseconds responsiveLimit();

// Runs python3 with the script; the result as runProcess gives it.
ProcessResult runPython(const std::string& script, const std::vector<std::string>& args = {});

}  // namespace kt::test
