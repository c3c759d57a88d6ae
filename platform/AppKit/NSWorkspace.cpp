#include "NSWorkspace.h"

#include <algorithm>
#include <csignal>
#include <optional>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>

#include "Foundation/NSBundle.h"
#include "Foundation/NSFileManager.h"
#include "Foundation/RunLoop.h"

extern char** environ;

namespace {

// What to run for path: the executable an application bundle names, or path itself.
std::optional<std::string> executableFor(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    return path;
  }
  auto bundle = NSBundle::bundleWithPath(path);
  return bundle ? (*bundle)->executablePath() : std::nullopt;
}

// Owners of posix_spawn's attribute and file-action objects.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() { posix_spawnattr_init(&attr); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

}  // namespace

NSWorkspace& NSWorkspace::sharedWorkspace() {
  static NSWorkspace* workspace = new NSWorkspace();
  return *workspace;
}

bool NSWorkspace::launchApplication(const std::string& path) {
  auto executable = executableFor(kt::underSystemRoot(path));
  if (!executable) {
    return false;
  }

  // The application is nobody's child in spirit: a session of its own (no terminal, no signals
  // meant for the host's process group), default signal handling and an empty signal mask (the
  // run loop blocks SIGINT/SIGTERM in the host), nothing of the host's open files, and the root
  // as its working folder, as a desktop launch gives it.
  SpawnAttributes attributes;
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t allSignals;
  sigfillset(&allSignals);
  sigdelset(&allSignals, SIGKILL);
  sigdelset(&allSignals, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes.attr, &noSignals);
  posix_spawnattr_setsigdefault(&attributes.attr, &allSignals);
  posix_spawnattr_setflags(&attributes.attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  SpawnFileActions files;
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
  posix_spawn_file_actions_addchdir_np(&files.actions, "/");

  std::string program = *executable;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  // glibc's posix_spawn reports a failed exec (not executable, bad format) through its result.
  if (::posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attr, argv, environ) != 0) {
    return false;
  }
  // The run loop reaps it when it exits, so no zombie is left behind. Without a pidfd (a kernel
  // before 5.3) the child stays a zombie until the host ends; it has started all the same.
  kt::RunLoop::main().watchChild(pid);
  return true;
}

void NSWorkspace::noteFileSystemChanged(const std::string& path) {
  std::vector<FileSystemChangeListener> listeners;
  {
    std::lock_guard lock(listenersMutex_);
    for (auto& [id, listener] : listeners_) {
      listeners.push_back(listener);
    }
  }
  for (auto& listener : listeners) {
    listener(path);
  }
}

std::size_t NSWorkspace::addFileSystemChangeListener(FileSystemChangeListener listener) {
  std::lock_guard lock(listenersMutex_);
  std::size_t id = nextListener_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void NSWorkspace::removeFileSystemChangeListener(std::size_t id) {
  std::lock_guard lock(listenersMutex_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}
