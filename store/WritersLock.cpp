#include "WritersLock.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "Foundation/NSString.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string secondsText(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

// The flock holder's pid for the inode, from /proc/locks lines such as
// "3: FLOCK  ADVISORY  WRITE 1234 08:02:131075 0 EOF" (waiters' lines carry "->" and are skipped).
pid_t flockHolder(const struct stat& st) {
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
  return 0;
}

std::atomic<const std::string*>& runtimeFolderOverride() {
  static std::atomic<const std::string*> folder{nullptr};
  return folder;
}

std::string runtimeFolder() {
  if (const std::string* folder = runtimeFolderOverride().load()) {
    return *folder;
  }
  std::string folder = "/run/user/";
  folder += std::to_string(::geteuid());
  return folder;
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

std::string joined(std::string first, const std::string& second) {
  first += second;
  return first;
}

kt::Result<LockTarget> openLockTarget(const std::string& filePath) {
  const std::string folder = folderOfPath(filePath);
  kt::FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat folderSt {};
  if (!folderFd || ::fstat(folderFd.get(), &folderSt) != 0) {
    return tl::unexpected(cannotLock(folder, {}, errno, true));
  }
  const uid_t user = ::geteuid();
  const std::string runtime = runtimeFolder();
  kt::FileDescriptor runtimeFd(::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!runtimeFd || ::fstat(runtimeFd.get(), &st) != 0 || st.st_uid != user || (st.st_mode & 07777) != 0700) {
    return LockTarget{std::move(folderFd), folder, true};
  }
  std::string locksPath = runtime + "/morvanta";
  if (::mkdirat(runtimeFd.get(), "morvanta", 0700) != 0 && errno != EEXIST) {
    return tl::unexpected(cannotLock(folder, joined("cannot make ", locksPath), errno, true));
  }
  kt::FileDescriptor locksFd(
      ::openat(runtimeFd.get(), "morvanta", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!locksFd || ::fstat(locksFd.get(), &st) != 0) {
    return tl::unexpected(cannotLock(folder, joined("cannot open ", locksPath), errno, true));
  }
  if (st.st_uid != user || (st.st_mode & 077) != 0) {
    return tl::unexpected(cannotLock(folder, locksPath + " is not the user's own folder", EACCES));
  }
  char name[96];
  std::snprintf(name, sizeof name, "writers-%" PRIu64 "-%" PRIu64 ".lock",
                static_cast<std::uint64_t>(folderSt.st_dev), static_cast<std::uint64_t>(folderSt.st_ino));
  std::string lockPath = locksPath;
  lockPath += '/';
  lockPath += name;
  kt::FileDescriptor lockFd(::openat(locksFd.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lockFd || ::fstat(lockFd.get(), &st) != 0) {
    return tl::unexpected(cannotLock(folder, joined("cannot open ", lockPath), errno, true));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != user) {
    return tl::unexpected(cannotLock(folder, lockPath + " is not the user's own file", EACCES));
  }
  return LockTarget{std::move(lockFd), std::move(lockPath), false};
}

pid_t holderOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? flockHolder(st) : 0;
}

// The process's effective uid, from /proc/<pid>/status ("Uid:\t<real>\t<effective>\t..."), which
// unlike the owner of /proc/<pid> stays right for a process that is not dumpable.
std::optional<uid_t> userOf(pid_t pid) {
  std::string path = "/proc/";
  path += std::to_string(pid);
  path += "/status";
  std::ifstream status(path);
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:")) {
      std::istringstream fields(line.substr(4));
      long real = -1, effective = -1;
      if (fields >> real >> effective && effective >= 0) {
        return static_cast<uid_t>(effective);
      }
    }
  }
  return std::nullopt;
}

std::string userName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->pw_name;
  }
  return std::to_string(uid);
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

}  // namespace

std::optional<WritersLock::Holder> WritersLock::holderFor(const std::string& filePath) {
  auto target = openLockTarget(filePath);
  if (!target) {
    return std::nullopt;
  }
  const pid_t pid = holderOf(target->fd.get());
  if (pid <= 0) {
    return std::nullopt;
  }
  return Holder{pid, programOf(pid)};
}

std::string WritersLock::describeHolder(int fd) {
  return describe(holderOf(fd));
}

const std::string* WritersLock::setRuntimeFolderForTesting(const std::string* folder) {
  return runtimeFolderOverride().exchange(folder);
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
    const pid_t holder = holderOf(fd);
    if (target.folderLock && holder > 0) {
      // Not one of this user's writers: waiting for it would only let it freeze this one.
      auto holderUser = userOf(holder);
      if (holderUser && *holderUser != ::geteuid()) {
        std::string message = filePath;
        message += ": ";
        message += describe(holder);
        message += " of user ";
        message += userName(*holderUser);
        message += " holds the writers' lock on ";
        message += target.path;
        message += "; not waiting for another user's process";
        return kt::failure(message, EWOULDBLOCK);
      }
    }
    const auto waited = Clock::now() - start;
    if (waited >= wait.limit) {
      std::string message = filePath;
      message += ": ";
      message += describe(holder);
      message += " still holds the writers' lock on ";
      message += target.path;
      message += " after ";
      message += secondsText(wait.limit);
      return kt::failure(message, EWOULDBLOCK);
    }
    if (!reported && waited >= wait.reportAfter) {
      reported = true;
      const std::string who = describe(holder);
      if (wait.onWaiting) {
        wait.onWaiting(who);
      } else {
        std::fprintf(stderr, "%s: waiting for %s to finish writing\n", filePath.c_str(), who.c_str());
      }
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}
