/*
 * Starts programs with posix_spawn and sees to their exit status. Both start and runToEnd go
 * through spawn, which sets up signals, identity, session, descriptors and folder before the
 * program runs. They differ in who reaps the child: start hands the pid to the main run loop and
 * returns at once, while runToEnd blocks in waitpid.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "RunLoop.h"

extern char** environ;

namespace kt {

namespace {

// Owns the posix_spawn attribute and file-action objects for one spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  // A copy would destroy the same attribute and action objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t* attributes() { return &attributes_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

// The pointers lead into the strings' own buffers, so the vector must outlive them unchanged. The
// null at the end is how exec finds the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) {
    pointers.push_back(s.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Result<pid_t> ChildProcess::spawn() const {
  if (argv.empty()) {
    return failure("no program to start");
  }
  SpawnSetup setup;
  // Blocked and ignored signals survive an exec, so the child is given an empty mask and default
  // handling instead of inheriting ours.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // The child's effective user and group become the real ones, which drops what a set-user-ID
  // start gave this process.
  if (identity == Identity::RealUser) {
    flags |= POSIX_SPAWN_RESETIDS;
  }
  if (session == Session::New) {
    flags |= POSIX_SPAWN_SETSID;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setflags(setup.attributes(), flags);
  ::posix_spawnattr_setsigmask(setup.attributes(), &none);
  ::posix_spawnattr_setsigdefault(setup.attributes(), &all);

  // The actions run in the child in the order they are added, before the exec.
  auto* actions = setup.actions();
  ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (standardError == StandardError::DevNull) {
    ::posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors that others opened without close-on-exec must not reach a privileged tool or an
  // application that outlives us.
  ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
  // The folder changes before the exec, so a relative program path is resolved from there.
  if (!workingDirectory.empty()) {
    ::posix_spawn_file_actions_addchdir_np(actions, workingDirectory.c_str());
  }

  // Copied because posix_spawn takes pointers to mutable characters and this method is const. An
  // empty environment is passed on as empty, not replaced by ours.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment;
  std::vector<char*> argp = pointersTo(args);
  std::vector<char*> envp = pointersTo(env);
  pid_t pid = 0;
  // glibc's posix_spawn reports a failed exec (a missing program, a bad folder) as its result.
  int rc = ::posix_spawn(&pid, argp[0], actions, setup.attributes(), argp.data(), envp.data());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    return tl::unexpected(Error::fromErrno("start " + argv[0], rc));
  }
  return pid;
}

Result<pid_t> ChildProcess::start(std::function<void(pid_t pid, int waitStatus)> onExit) const {
  auto pid = spawn();
  if (!pid) {
    return pid;
  }
  // Captures the pid and the callback by value, so this object may be gone when the child exits.
  auto reaped = [pid = *pid, onExit = std::move(onExit)](int waitStatus) {
    if (onExit) {
      onExit(pid, waitStatus);
    }
  };
  if (!RunLoop::main().watchChild(*pid, std::move(reaped))) {
    // Nothing else reaps it: it stays a zombie until this process ends. Still, it runs.
    std::fprintf(stderr, "cannot watch process %d (%s): it is not reaped before this process ends\n",
                 static_cast<int>(*pid), argv[0].c_str());
  }
  return pid;
}

Result<int> ChildProcess::runToEnd() const {
  const pid_t pid = KT_TRY(spawn());
  int status = 0;
  // A signal handled here can interrupt the wait while the child still runs, so EINTR waits again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return tl::unexpected(Error::fromErrno("wait for " + argv[0], errno));
    }
  }
  // This is the raw wait status, not the exit code: on Linux exit code 1 arrives as 256, which
  // describeWaitStatus renders as "exit=1".
  return status;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  // environ itself can be null, as after clearenv.
  for (char** e = environ; e && *e; ++e) {
    entries.emplace_back(*e);
  }
  return entries;
}

std::string describeWaitStatus(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) {
    return "signal=" + std::to_string(WTERMSIG(waitStatus));
  }
  return "exit=" + std::to_string(WEXITSTATUS(waitStatus));
}

}  // namespace kt
