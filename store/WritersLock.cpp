#include "WritersLock.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "Foundation/NSString.h"
#include "Foundation/UserRuntimeFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string secondsText(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

// The flock holder's pid for the inode, from /proc/locks lines such as
// "3: FLOCK  ADVISORY  WRITE 1234 08:02:131075 0 EOF" (waiters' lines carry "->" and are skipped).
// 0 for a holder the kernel does not name to this pid namespace; nothing when no line is found.
std::optional<pid_t> flockHolder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%" PRIu64, major(st.st_dev), minor(st.st_dev),
                static_cast<std::uint64_t>(st.st_ino));
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string ordinal, kind, mode, access, pid, where;
    fields >> ordinal >> kind;
    if (kind != "FLOCK") {
      continue;
    }
    fields >> mode >> access >> pid >> where;
    if (where == wanted) {
      return static_cast<pid_t>(std::atol(pid.c_str()));
    }
  }
  return std::nullopt;
}

// What the lock is taken on.
struct LockTarget {
  kt::FileDescriptor fd;
  std::string path;
  bool folderLock = false;  // the folder holding the file itself, which any reader may lock
};

// "cannot lock <folder>[: <why>]", with errno's text when `fromErrno`.
kt::Error cannotLock(const std::string& folder, const std::string& why, int code, bool fromErrno = false) {
  std::string message = "cannot lock ";
  message += folder;
  if (!why.empty()) {
    message += ": ";
    message += why;
  }
  return fromErrno ? kt::Error::fromErrno(message, code) : kt::Error{message, code};
}

// The lock file for the folder `folderSt` in the runtime folder's morvanta/, made when missing.
kt::Result<LockTarget> runtimeLockFile(const kt::UserRuntimeFolder& runtime, const struct stat& folderSt) {
  const auto locks = KT_TRY(runtime.subfolder("morvanta"));
  char name[96];
  std::snprintf(name, sizeof name, "writers-%" PRIu64 "-%" PRIu64 ".lock",
                static_cast<std::uint64_t>(folderSt.st_dev), static_cast<std::uint64_t>(folderSt.st_ino));
  std::string lockPath = locks.path();
  lockPath += '/';
  lockPath += name;
  kt::FileDescriptor lockFd(::openat(locks.fd(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st {};
  if (!lockFd || ::fstat(lockFd.get(), &st) != 0) {
    return tl::unexpected(kt::Error::fromErrno("cannot open " + lockPath, errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return kt::failure(lockPath + " is not the user's own file", EACCES);
  }
  return LockTarget{std::move(lockFd), std::move(lockPath), false};
}

kt::Result<LockTarget> openLockTarget(const std::string& filePath) {
  const std::string folder = folderOfPath(filePath);
  kt::FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat folderSt {};
  if (!folderFd || ::fstat(folderFd.get(), &folderSt) != 0) {
    return tl::unexpected(cannotLock(folder, {}, errno, true));
  }
  auto runtime = kt::UserRuntimeFolder::open();
  if (!runtime && runtime.error().code == ENOENT) {
    return LockTarget{std::move(folderFd), folder, true};  // no login session, nothing amiss
  }
  auto lockFile = runtime ? runtimeLockFile(*runtime, folderSt) : tl::unexpected(runtime.error());
  if (lockFile) {
    return std::move(*lockFile);
  }
  // Refusing every save until someone repairs the runtime folder would make a stray link there
  // as bad as a full disk; the folder lock is what a user without a session has anyway.
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    std::fprintf(stderr,
                 "warning: %s; taking the writers' lock on each preferences folder itself instead, "
                 "which other users who may read the folder can also lock\n",
                 lockFile.error().message.c_str());
  }
  return LockTarget{std::move(folderFd), folder, true};
}

std::optional<pid_t> holderOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? flockHolder(st) : std::nullopt;
}

// The effective uid of a live process, from /proc/<pid>/status ("Uid:\t<real>\t<effective>\t..."),
// which unlike the owner of /proc/<pid> stays right for a process that is not dumpable. Nothing
// for a process that is gone, or a zombie: it has closed its files, so a lock it is named for is
// held by a process it started.
std::optional<uid_t> userOf(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  std::string path = "/proc/";
  path += std::to_string(pid);
  path += "/status";
  std::ifstream status(path);
  std::string line;
  bool zombie = false;
  std::optional<uid_t> user;
  while (std::getline(status, line)) {
    if (line.starts_with("State:") && line.find('Z') != std::string::npos) {
      zombie = true;
    } else if (line.starts_with("Uid:")) {
      std::istringstream fields(line.substr(4));
      long real = -1, effective = -1;
      if (fields >> real >> effective && effective >= 0) {
        user = static_cast<uid_t>(effective);
      }
    } else if (zombie && line.starts_with("Threads:")) {
      // A first thread that ended leaves the process a zombie while its other threads run on.
      if (std::atol(line.c_str() + 8) > 1) {
        zombie = false;
      }
    }
  }
  return zombie ? std::nullopt : user;
}

std::string programOf(pid_t pid) {
  std::string name;
  std::string path = "/proc/";
  path += std::to_string(pid);
  path += "/comm";
  std::ifstream comm(path);
  std::getline(comm, name);
  return name;
}

std::string describe(pid_t pid) {
  if (pid <= 0) {
    return "another process";
  }
  const std::string name = programOf(pid);
  std::string text = "process ";
  text += std::to_string(pid);
  if (!name.empty()) {
    text += " (";
    text += name;
    text += ')';
  }
  return text;
}

// Whether the live process pid has the file `st` describes open. /proc/locks names the process
// that took a lock, not the ones that hold it now: one that has let go of its descriptor (or
// ended, its pid since given to another process) while a process it started keeps the lock does
// not. Yes where its descriptors cannot be looked at, which only a process of another user or a
// non-dumpable one hides.
bool hasOpenIn(const std::string& folder, const struct stat& st) {
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) {
    return errno != ENOENT;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(listing)) {
    struct stat open {};
    if (entry->d_name[0] != '.' && ::stat((folder + '/' + entry->d_name).c_str(), &open) == 0 &&
        open.st_dev == st.st_dev && open.st_ino == st.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

// Each thread's table: one may have a table of its own, and a first thread that ended has none.
bool hasOpen(pid_t pid, const struct stat& st) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* listing = ::opendir(tasks.c_str());
  if (!listing) {
    return errno != ENOENT;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.' && hasOpenIn(tasks + '/' + entry->d_name + "/fd", st)) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

// A folder lock's holder that is not one of the user's own live processes: who it is, in words,
// and how many looks in a row must say so before it is refused.
struct Stranger {
  std::string who;
  int looks;
};

// The verdicts that /proc states outright (another user's process, one that has ended) stand
// after a few looks, which only a holder that let go and ended meanwhile gets past.
constexpr int kStrangerLooks = 4;
// A writer of the user's that lets go and takes the lock again through a descriptor opened anew
// (a host saving at every step of a slider) has no descriptor at all while it is between two
// saves, and may be seen so at any one look. It cannot be seen so at every look of a long run,
// each after a try at the lock that the gap would have let through; one that let go for good is.
constexpr int kLetGoLooks = 32;

// The holder of a folder lock, when it is not one of the user's own live processes. Nothing for
// a process of the user's, which is one of the user's writers to wait for.
std::optional<Stranger> strangerHolding(int fd) {
  const std::optional<pid_t> holder = holderOf(fd);
  const std::optional<uid_t> user = holder ? userOf(*holder) : std::nullopt;
  if (user == ::geteuid()) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || hasOpen(*holder, st)) {
      return std::nullopt;
    }
    return Stranger{describe(*holder) + ", which no longer has it open (what it started holds the lock on)",
                    kLetGoLooks};
  }
  if (user) {
    return Stranger{describe(*holder) + " of user " + kt::userNameOf(*user), kStrangerLooks};
  }
  if (holder && *holder > 0) {
    return Stranger{
        "process " + std::to_string(*holder) + ", which has ended (what it started holds the lock on)",
        kStrangerLooks};
  }
  if (!holder) {
    // No line at all: the holder let go after the flock; the next try may take it.
    return std::nullopt;
  }
  return Stranger{"a process that /proc/locks does not name", kStrangerLooks};
}

}  // namespace

std::optional<WritersLock::Holder> WritersLock::holderFor(const std::string& filePath) {
  auto target = openLockTarget(filePath);
  if (!target) {
    return std::nullopt;
  }
  const pid_t pid = holderOf(target->fd.get()).value_or(0);
  if (pid <= 0) {
    return std::nullopt;
  }
  return Holder{pid, programOf(pid)};
}

std::string WritersLock::describeHolder(int fd) {
  return describe(holderOf(fd).value_or(0));
}

kt::Result<std::string> WritersLock::lockedPathOf(const std::string& filePath) {
  auto target = KT_TRY(openLockTarget(filePath));
  return std::move(target.path);
}

kt::Result<WritersLock> WritersLock::acquire(const std::string& filePath, const LockWait& wait) {
  auto target = KT_TRY(openLockTarget(filePath));
  const int fd = target.fd.get();
  // flock(2) has no timed wait, so a waiter polls, backing off from 1 ms to 10 ms: a holder keeps
  // the lock for one read and one write, and a short poll keeps a waiter's delay near that.
  const auto start = Clock::now();
  auto pause = std::chrono::milliseconds(1);
  bool reported = false;
  int strangerLooks = 0;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return WritersLock(std::move(target.fd));
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      return tl::unexpected(cannotLock(target.path, {}, errno, true));
    }
    if (target.folderLock) {
      // Not one of this user's writers: waiting for it would only let it freeze this one.
      if (auto stranger = strangerHolding(fd)) {
        // The holder may have let go between the flock and the look at /proc: try once more.
        if (++strangerLooks < stranger->looks) {
          // A caller that does not wait (the store's main thread) looks again at once, and so
          // does every caller at a holder without a descriptor: its many looks take a few
          // milliseconds back to back.
          if (wait.limit.count() > 0 && stranger->looks == kStrangerLooks) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(10));
          }
          continue;
        }
        struct stat st {};
        (void)::fstat(fd, &st);
        return kt::failure(filePath + ": " + stranger->who + " holds the writers' lock on " + target.path +
                               " (" + kt::ownerAndModeText(st.st_uid, st.st_mode) +
                               ", so any user who may read it can lock it); not waiting for a process "
                               "that is not one of this user's own",
                           EACCES);
      }
      strangerLooks = 0;
    }
    const std::string holder = describe(holderOf(fd).value_or(0));
    const auto waited = Clock::now() - start;
    if (waited >= wait.limit) {
      return kt::failure(filePath + ": " + holder + " still holds the writers' lock on " + target.path +
                             " after " + secondsText(wait.limit),
                         EWOULDBLOCK);
    }
    if (!reported && waited >= wait.reportAfter) {
      reported = true;
      if (wait.onWaiting) {
        wait.onWaiting(holder);
      } else {
        std::fprintf(stderr, "%s: waiting for %s to finish writing\n", filePath.c_str(), holder.c_str());
      }
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}
