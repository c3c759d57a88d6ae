/*
 * Gives tests scratch folders, a swapped environment, child processes with deadlines, throwaway
 * display servers and probes of the main run loop. BackgroundProcess carries most of the process
 * work: runProcess, runPython, Xvfb, Weston and LockHolder start their programs through it, and
 * its output goes to files that wait() reads back once the process has ended. Once a process is
 * reaped, its status is kept and its pid is no longer used. The environment, the mount namespace
 * and the run loop belong to the whole process, so tests that change them either restore them or
 * do so in a forked child. Problems are reported as GoogleTest failures, or as text for the caller
 * to act on.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/RunLoop.h"

extern char** environ;

namespace kt::test {

namespace {

// Copies the value, since a later setenv may invalidate what getenv returned. Nullopt means unset,
// which is kept apart from set but empty so that restoreEnv can put back either state.
std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Waits for pid with a deadline; kills it past the deadline. Returns the wait status.
int waitWithDeadline(pid_t pid, std::chrono::milliseconds timeout, bool& timedOut, rusage* usage) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  timedOut = false;
  for (;;) {
    // Asks about the child before looking at the clock, so one that has already ended is reported
    // with its own status even when the deadline has passed.
    pid_t r = ::wait4(pid, &status, WNOHANG, usage);
    if (r == pid) {
      return status;
    }
    if (r < 0 && errno != EINTR) {
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // SIGKILL cannot be caught, so the blocking wait that follows ends soon and leaves no
      // zombie. The status is then normally that of a death by signal 9, and timedOut is what
      // tells the caller who sent it.
      timedOut = true;
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, usage);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

// Stretches a time limit for slower instrumented builds: a base of 10 s becomes 50 s under a
// sanitizer.
std::chrono::milliseconds hangGuard(std::chrono::milliseconds base) {
  return base * (underSanitizer() ? 5 : 1);
}

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/kt-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so pattern holds the real folder
  // afterwards.
  if (!::mkdtemp(pattern.data())) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  // Resolve links (a /tmp that is a link) so paths compare equal to what the code computes.
  path_ = std::filesystem::canonical(pattern).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable first: a case may have left a folder read-only.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The chmod comes before the increment, which is what descends into the folder: opened up
    // first, it can be listed and its entries visited in turn. Links are passed over because chmod
    // would follow them to folders outside this one.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

// The old values are taken in the initializers, before the body overwrites them.
ScopedTempHome::ScopedTempHome() : oldHome_(getEnv("HOME")), oldRoot_(getEnv("KT_SYSTEM_ROOT")) {
  ::setenv("HOME", home_.path().c_str(), 1);
  ::setenv("KT_SYSTEM_ROOT", root_.path().c_str(), 1);
}

// Runs before the members are destroyed, so HOME and the system root stop naming the temporary
// folders before those are removed.
ScopedTempHome::~ScopedTempHome() {
  restoreEnv("HOME", oldHome_);
  restoreEnv("KT_SYSTEM_ROOT", oldRoot_);
}

std::string ScopedTempHome::preferencesPath(const std::string& brand) const {
  return home() + "/Library/Preferences/com.keltorn.Morvanta." + brand + ".plist";
}

// Runs body in a forked copy of the test, so whatever it changes in memory, environment or
// namespaces ends with the child. Failures recorded there don't reach the parent's GoogleTest;
// they are printed by the child and passed on as exit code 1.
void runInChild(const std::function<void()>& body, std::chrono::milliseconds timeout) {
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    body();
    // _exit flushes no stdio buffers, so this is done by hand. It is used because exit would run
    // the parent's static destructors and exit handlers in the child too.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  bool timedOut = false;
  int status = waitWithDeadline(pid, timeout, timedOut, nullptr);
  EXPECT_FALSE(timedOut) << "the child process hung and was killed";
  if (!timedOut) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "the child process died of signal " + std::to_string(WTERMSIG(status))
                                : "the child process reported failures (see above)");
  }
}

void runInChildWithHome(const std::function<void(const ScopedTempHome&)>& body,
                        std::chrono::milliseconds timeout) {
  runInChild(
      [&] {
        // Made inside the child, so the parent's HOME is never touched. It is destroyed when this
        // lambda returns, before the child's _exit, which would skip its destructor.
        ScopedTempHome home;
        body(home);
      },
      timeout);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env, std::optional<int> pipeTo,
                                     const std::optional<std::string>& input) {
  // Starts from the current environment and lets env override it key by key. Only the first '='
  // splits an entry, so "A=b=c" gives the key A and the value "b=c".
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (auto eq = entry.find('='); eq != std::string::npos) {
      merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [key, value] : env) {
    merged[key] = value;
  }
  std::vector<std::string> envStrings, argStrings = argv;
  for (const auto& [key, value] : merged) {
    envStrings.push_back(key + "=" + value);
  }
  // Pointers are taken only after the string vectors are complete, since growing a vector moves
  // its strings and would leave earlier pointers dangling.
  std::vector<char*> envp, args;
  for (auto& s : envStrings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  for (auto& s : argStrings) {
    args.push_back(s.data());
  }
  args.push_back(nullptr);

  std::string inPath = "/dev/null";
  if (input) {
    inPath = io_ / "in";
    writeFile(inPath, *input);
  }
  int fds[2] = {-1, -1};
  if (pipeTo && ::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // Output goes to files and not to pipes, so a child that writes a lot never blocks on a reader
  // that isn't there.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (io_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (io_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (pipeTo) {
    // dup2 clears close-on-exec on the copy only.
    posix_spawn_file_actions_adddup2(&actions, fds[1], *pipeTo);
  }
  int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end: otherwise the pipe would stay open after the child
  // exits and readLine would wait for its deadline instead of seeing the end.
  if (pipeTo) {
    ::close(fds[1]);
    pipe_ = fds[0];
  }
  // posix_spawn returns its error and leaves errno alone. A pid_ of 0 marks a process that never
  // started, which running() and signal() check, as kill with pid 0 would hit the test's own
  // process group.
  if (rc != 0) {
    pid_ = 0;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (pipe_ >= 0) {
    ::close(pipe_);
  }
}

// Also reaps: the first call after the process ends stores its status and peak memory, and later
// calls answer from status_ without asking the kernel.
bool BackgroundProcess::running() {
  if (pid_ == 0 || status_) {
    return false;
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
    status_ = status;
    peakRssKb_ = usage.ru_maxrss;
  }
  return !status_;
}

// Until it is reaped, even an ended process keeps its pid, so the signal cannot land on an
// unrelated one.
void BackgroundProcess::signal(int signalNumber) const {
  if (pid_ != 0 && !status_) {
    ::kill(pid_, signalNumber);
  }
}

// Returns the next line without its newline, or nullopt on timeout, at the end of the pipe, or
// when no pipe was asked for; a partial line is then dropped.
std::optional<std::string> BackgroundProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (pipe_ >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{pipe_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    char ch;
    // One byte at a time, so nothing past the newline is taken and the next call starts at the
    // next line.
    if (::read(pipe_, &ch, 1) != 1) {
      return std::nullopt;
    }
    if (ch == '\n') {
      return line;
    }
    line += ch;
  }
  return std::nullopt;
}

Xvfb::Xvfb() {
  if (!exists("/usr/bin/Xvfb")) {
    problem_ = "Xvfb is not installed";
    return;
  }
  // Xvfb picks a free display itself and writes its number to the descriptor once clients can
  // connect. Without -noreset it resets whenever its last client leaves, and refuses clients while
  // it does: a program that asks whether the display answers, hangs up and connects again (as
  // the Qt programs do before Qt would abort) would sometimes find it gone.
  server_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen",
                               "0", "1024x768x24"},
      std::map<std::string, std::string>{}, 3);
  // The line is the bare number: "99" becomes the display name ":99".
  auto number = server_->readLine(hangGuard());
  if (!number || number->empty()) {
    problem_ = "Xvfb did not start: " + server_->wait(std::chrono::seconds(5)).err;
    return;
  }
  display_ = ":" + *number;
}

Xvfb::~Xvfb() {
  // SIGTERM lets the server clean up after itself; wait() kills it if it hasn't ended by the
  // deadline.
  if (server_) {
    server_->signal(SIGTERM);
    server_->wait();
  }
}

Weston::Weston() {
  if (!exists("/usr/bin/weston")) {
    problem_ = "weston is not installed";
    return;
  }
  ::chmod(runtime_.path().c_str(), 0700);
  server_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/bin/weston", "--backend=headless-backend.so", "--socket=" + display_,
                               "--idle-time=0"},
      std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime_.path()}});
  // Clients may connect once the socket is there; its lock file comes first.
  const std::string socket = runtime_ / display_;
  // Also stops when the server dies, so a failed start is noticed at once and not after the full
  // timeout.
  if (!waitUntil([&] { return exists(socket) || !server_->running(); })) {
    problem_ = "weston made no socket";
  } else if (!server_->running()) {
    problem_ = "weston did not start: " + server_->wait(std::chrono::seconds(5)).err;
  }
}

Weston::~Weston() {
  if (server_) {
    server_->signal(SIGTERM);
    server_->wait();
  }
}

// May be called again after the process has ended: the stored status is decoded and the output
// files are read afresh. For a process that never started, neither exit code nor signal is filled
// in.
ProcessResult BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  if (running()) {
    rusage usage{};
    status_ = waitWithDeadline(pid_, timeout, result.timedOut, &usage);
    peakRssKb_ = usage.ru_maxrss;
  }
  if (status_ && WIFEXITED(*status_)) {
    result.exitCode = WEXITSTATUS(*status_);
  } else if (status_ && WIFSIGNALED(*status_)) {
    result.termSignal = WTERMSIG(*status_);
  }
  result.peakRssKb = peakRssKb_;
  result.out = readFile(io_ / "out");
  result.err = readFile(io_ / "err");
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& input, std::chrono::milliseconds timeout) {
  // The temporary lives until the end of this expression, so the output is read before its
  // destructor runs.
  return BackgroundProcess(argv, env, std::nullopt, input).wait(timeout);
}

// Waits by running the main run loop, so timers and other work due there go on meanwhile.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return RunLoop::main().runUntil(pred, timeout);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Grows an existing file by one byte in place, keeping its inode; without O_CREAT a missing file
// fails the test.
void appendTo(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, "+", 1), 1);
  ::close(fd);
}

// Truncates an existing file in place, so its inode and mode stay; mode counts only for a new file
// and is cut by the umask.
void writeFile(const std::string& path, const std::string& contents, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << "open " << path << ": " << std::strerror(errno);
  std::size_t done = 0;
  // write may take fewer bytes than asked for, so it goes on from where the last one stopped.
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    ASSERT_GT(n, 0) << "write " << path << ": " << std::strerror(errno);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Puts a new inode at path, unlike writeFile. The temporary file lies in the same folder, so the
// rename stays within one filesystem and readers see either the old contents or the new.
void replaceFile(const std::string& path, const std::string& contents) {
  std::string temp = path + ".replace-tmp";
  writeFile(temp, contents);
  ASSERT_EQ(::rename(temp.c_str(), path.c_str()), 0)
      << "rename onto " << path << ": " << std::strerror(errno);
}

// Follows links, so a link has its target's identity. The device is needed too, as inode numbers
// repeat across filesystems.
std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileIdentity{st.st_dev, st.st_ino};
}

// Does not follow links, so a dangling link counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Support depends on the filesystem, so it simply tries. The file never gets a name and is gone at
// the close.
bool takesNamelessFiles(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

int watchedFiles() {
  int watches = 0;
  // The list includes the descriptor used to read the folder itself, which is closed by now; its
  // info reads as empty and adds nothing.
  for (const std::string& fd : listFolder("/proc/self/fd")) {
    std::istringstream info(readFile("/proc/self/fdinfo/" + fd));
    // "inotify wd:3 ino:1a2b sdev:800021 mask:...", one line per watch of the instance
    for (std::string line; std::getline(info, line);) {
      watches += line.rfind("inotify wd:", 0) == 0;
    }
  }
  return watches;
}

std::vector<std::string> listFolder(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") {
        names.push_back(n);
      }
    }
    ::closedir(d);
  }
  // readdir gives no particular order, so sorting lets tests compare whole lists. A folder that
  // cannot be opened gives an empty one.
  std::sort(names.begin(), names.end());
  return names;
}

// With -c, Python's sys.argv[0] is "-c", so the first of args is sys.argv[1].
ProcessResult runPython(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv);
}

namespace {

// The script opens the file before changing user, so a stranger can lock a file it may not open
// itself. Groups go before the user, since giving up root takes away the right to change them. It
// reports on descriptor 3 only once flock has succeeded, then sleeps to keep the lock.
std::vector<std::string> lockHolderArgv(const std::string& path, const passwd* stranger) {
  std::vector<std::string> args = {"/usr/bin/python3", "-c",
                                   "import fcntl, os, sys, time\n"
                                   "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                                   "if len(sys.argv) > 2:\n"
                                   "    os.setgroups([])\n"
                                   "    os.setresgid(*[int(sys.argv[3])] * 3)\n"
                                   "    os.setresuid(*[int(sys.argv[2])] * 3)\n"
                                   "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                                   "os.write(3, b'locked\\n')\n"
                                   "while True: time.sleep(3600)\n",
                                   path};
  if (stranger) {
    args.push_back(std::to_string(stranger->pw_uid));
    args.push_back(std::to_string(stranger->pw_gid));
  }
  return args;
}

}  // namespace

LockHolder::LockHolder(const std::string& path, const passwd* stranger)
    : process_(lockHolderArgv(path, stranger), {}, 3) {
  // Returns once the lock is really held, so a test can rely on the conflict from here on.
  EXPECT_EQ(process_.readLine(hangGuard()), "locked");
}

// The kernel drops the lock when the process's descriptors close, so waiting for its end makes
// sure the lock is free on return.
void LockHolder::release() {
  kill();
  process_.wait();
}

// Returns an empty string when the folder is ready, otherwise the reason it isn't. When it has to
// mount, the calling process stays in its new mount namespace afterwards.
std::string sessionRuntimeFolderProblem() {
  const std::string folder = "/run/user/" + std::to_string(::geteuid());
  struct stat st {};
  // The folder must be a real directory, not a link, owned by this user, with exactly mode 0700:
  // the mask 07777 also rules out set-id and sticky bits.
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) == 0700) {
    return {};
  }
  if (::geteuid() != 0) {
    return "there is no runtime folder " + folder +
           ", and making one in a mount namespace of the test's own needs root";
  }
  // Private first, so that the tmpfs stays out of the machine's own namespace.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return std::string("cannot mount a runtime folder of the test's own: ") + std::strerror(errno);
  }
  // The umask can take bits from mkdir's mode, so chmod sets it exactly.
  if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0) {
    return "cannot make " + folder + ": " + std::strerror(errno);
  }
  return {};
}

RunLoopProbe::RunLoopProbe() : last_(kt::RunLoop::Clock::now()) {
  timer_ = kt::RunLoop::main().scheduleAfter(std::chrono::milliseconds(2), [this] { tick(); });
}

// Each firing measures the time since the one before and schedules the next. A callback that
// blocks the loop for 80 ms delays this one, so the gap comes out at about 80 ms instead of about
// 2.
void RunLoopProbe::tick() {
  const auto now = kt::RunLoop::Clock::now();
  longest_ = std::max(longest_, now - last_);
  last_ = now;
  timer_ = kt::RunLoop::main().scheduleAfter(std::chrono::milliseconds(2), [this] { tick(); });
}

std::chrono::milliseconds RunLoopProbe::longestGap() const {
  // Up to now, for a gap the last firing has not closed yet.
  const auto open = kt::RunLoop::Clock::now() - last_;
  // Rounds down, so a gap of 50.9 ms is reported as 50.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(longest_, open));
}

// Copies each notification delivered for this name and object, in order of delivery. The callback
// holds this, so the log must stay at one address while observation_ lasts.
NotificationLog::NotificationLog(std::string name, const void* object, NSNotificationCenter& center)
    : observation_(center.addObserverForName(std::move(name), object,
                                             [this](const NSNotification& n) { posted_.push_back(n); })) {}

std::chrono::milliseconds responsiveLimit() {
  return std::chrono::milliseconds(underSanitizer() ? 200 : 50);
}

}  // namespace kt::test
