#include "WritersLock.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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
  // Built as text in the layout /proc/locks uses, device numbers in hex padded to two digits and
  // the inode in decimal: major 8, minor 2, inode 131075 gives "08:02:131075".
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
  // Also reached when /proc/locks cannot be opened or the holder let go before the read, so
  // callers must take 0 as "unknown", not as "unlocked".
  return 0;
}

}  // namespace

// "/a/b.plist" gives "/a", "/b.plist" gives "/" and "b.plist" gives ".".
std::string WritersLock::folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string WritersLock::describeHolder(int folderFd) {
  struct stat st {};
  pid_t pid = ::fstat(folderFd, &st) == 0 ? flockHolder(st) : 0;
  if (pid <= 0) {
    return "another process";
  }
  std::string name;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::getline(comm, name);
  return "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
}

kt::Result<WritersLock> WritersLock::acquire(const std::string& filePath, const LockWait& wait) {
  const std::string folder = folderOf(filePath);
  kt::FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return tl::unexpected(kt::Error::fromErrno("cannot lock " + folder, errno));
  }
  // flock(2) has no timed wait, so a waiter polls, backing off from 1 ms to 10 ms: a holder keeps
  // the lock for one read and one write, and a short poll keeps a waiter's delay near that.
  const auto start = Clock::now();
  auto pause = std::chrono::milliseconds(1);
  bool reported = false;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      return WritersLock(std::move(fd));
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      return tl::unexpected(kt::Error::fromErrno("cannot lock " + folder, errno));
    }
    const auto waited = Clock::now() - start;
    if (waited >= wait.limit) {
      return kt::failure(filePath + ": " + describeHolder(fd.get()) + " still holds the writers' lock on " +
                             folder + " after " + secondsText(wait.limit),
                         EWOULDBLOCK);
    }
    if (!reported && waited >= wait.reportAfter) {
      reported = true;
      const std::string holder = describeHolder(fd.get());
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
