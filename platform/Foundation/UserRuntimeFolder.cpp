/*
 * Opens the per-user folder and folders inside it, and hands out an object only after its
 * descriptor has passed the owner and mode test. Both ways in, open and subfolder, end in checked,
 * which turns a failed open into a message or tests what was opened. The one piece of shared state
 * is the atomic path override, read at each open.
 */
#include "UserRuntimeFolder.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kt {

namespace {

std::atomic<const std::string*>& pathOverride() {
  static std::atomic<const std::string*> folder{nullptr};
  return folder;
}

std::string runtimePath() {
  if (const std::string* folder = pathOverride().load()) {
    return *folder;
  }
  return "/run/user/" + std::to_string(::geteuid());
}

}  // namespace

std::string userNameOf(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A uid without an entry also returns 0 but leaves found null, so both are tested. The name lies
  // in buffer and is copied out by the return.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

// The mask drops the file type bits, so a folder's st_mode of 040755 gives "0755".
std::string ownerAndModeText(uid_t owner, mode_t mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return "owned by " + userNameOf(owner) + " with mode " + octal;
}

Result<UserRuntimeFolder> UserRuntimeFolder::open() {
  std::string path = runtimePath();
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return checked(std::move(fd), std::move(path), errno);
}

Result<UserRuntimeFolder> UserRuntimeFolder::subfolder(const std::string& name) const {
  std::string path = path_ + "/" + name;
  // EEXIST is no failure: a folder already there goes through the same test in checked as a new
  // one.
  if (::mkdirat(fd(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return tl::unexpected(Error::fromErrno("cannot make " + path, errno));
  }
  FileDescriptor sub(::openat(fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return checked(std::move(sub), std::move(path), errno);
}

// openErrno counts only when fd is empty; after a successful open it is stale and ignored.
Result<UserRuntimeFolder> UserRuntimeFolder::checked(FileDescriptor fd, std::string path, int openErrno) {
  if (!fd) {
    switch (openErrno) {
      case ENOENT:
        return failure("there is no runtime folder " + path, ENOENT);
      case ELOOP:
      case ENOTDIR: {
        // Which of the two O_NOFOLLOW | O_DIRECTORY gives for a link depends on where it points;
        // the look is only for the message.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
          return failure(path + " is a link, not the user's own folder", ELOOP);
        }
        return failure(path + " is not a folder", ENOTDIR);
      }
      default:
        return tl::unexpected(Error::fromErrno("cannot open " + path, openErrno));
    }
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return tl::unexpected(Error::fromErrno("cannot look at " + path, errno));
  }
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is refused as well as 0755.
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return failure(path + " is " + ownerAndModeText(st.st_uid, st.st_mode) +
                       ", not the user's own folder with mode 0700",
                   EACCES);
  }
  return UserRuntimeFolder(std::move(fd), std::move(path));
}

const std::string* UserRuntimeFolder::setPathForTesting(const std::string* folder) {
  return pathOverride().exchange(folder);
}

}  // namespace kt
