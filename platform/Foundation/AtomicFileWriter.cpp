#include "AtomicFileWriter.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include "NSString.h"

int FileSystemCalls::lstat(const char* path, struct stat* st) {
  return ::lstat(path, st);
}
ssize_t FileSystemCalls::readlink(const char* path, char* buffer, size_t size) {
  return ::readlink(path, buffer, size);
}
int FileSystemCalls::openTemporary(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
int FileSystemCalls::linkTemporary(int fd, const char* path) {
  // Unlike AT_EMPTY_PATH, naming the file through /proc needs no CAP_DAC_READ_SEARCH.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}
ssize_t FileSystemCalls::write(int fd, const void* buffer, size_t size) {
  return ::write(fd, buffer, size);
}
int FileSystemCalls::fchown(int fd, uid_t owner, gid_t group) {
  return ::fchown(fd, owner, group);
}
int FileSystemCalls::fchmod(int fd, mode_t mode) {
  return ::fchmod(fd, mode);
}
int FileSystemCalls::fsync(int fd) {
  return ::fsync(fd);
}
int FileSystemCalls::fstat(int fd, struct stat* st) {
  return ::fstat(fd, st);
}
int FileSystemCalls::close(int fd) {
  return ::close(fd);
}
int FileSystemCalls::rename(const char* from, const char* to) {
  return ::rename(from, to);
}
int FileSystemCalls::openDirectory(const char* path) {
  return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}
int FileSystemCalls::fsyncDirectory(int fd) {
  return ::fsync(fd);
}
int FileSystemCalls::unlink(const char* path) {
  return ::unlink(path);
}

FileSystemCalls& FileSystemCalls::real() {
  // Never destroyed: writes may run while the process exits.
  static FileSystemCalls* calls = new FileSystemCalls;
  return *calls;
}

namespace AtomicFileWriter {

namespace {

std::atomic<FileSystemCalls*>& defaultCalls() {
  static std::atomic<FileSystemCalls*> calls{&FileSystemCalls::real()};
  return calls;
}

tl::unexpected<kt::Error> failed(const std::string& what, const std::string& path) {
  return tl::unexpected(kt::Error::fromErrno(what + " " + path, errno));
}

struct Target {
  std::string path;     // the file to replace: the path itself, or the end of its chain of links
  bool exists = false;  // whether a file stands there now
  mode_t mode = 0600;   // the mode the new file takes
  uid_t owner = 0;      // the replaced file's owner and group, when it exists
  gid_t group = 0;
};

// Follows a chain of symbolic links at path to the file at its end, as QSaveFile does, so the
// user's link survives the write.
kt::Result<Target> resolve(const std::string& path, FileSystemCalls& calls) {
  // The limit path resolution itself uses (path_resolution(7): at most 40 links).
  constexpr int kMaxLinks = 40;
  Target target{path};
  for (int links = 0;; ++links) {
    struct stat st {};
    if (calls.lstat(target.path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        return target;
      }
      return failed("lstat", target.path);
    }
    if (!S_ISLNK(st.st_mode)) {
      target.exists = true;
      target.mode = st.st_mode & 07777;
      target.owner = st.st_uid;
      target.group = st.st_gid;
      return target;
    }
    if (links == kMaxLinks) {
      errno = ELOOP;
      return failed("follow links of", path);
    }
    char buffer[PATH_MAX];
    ssize_t n = calls.readlink(target.path.c_str(), buffer, sizeof buffer);
    if (n < 0) {
      return failed("readlink", target.path);
    }
    if (static_cast<size_t>(n) == sizeof buffer) {
      errno = ENAMETOOLONG;
      return failed("readlink", target.path);
    }
    std::string next(buffer, static_cast<size_t>(n));
    target.path = next.starts_with('/') ? next : folderOfPath(target.path) + "/" + next;
  }
}

// Between the target's name and the random part of our temporary files' names.
constexpr const char* kTemporaryMark = ".kt-";

// Six characters for a temporary name, a digit then a letter three times over: a shape no word
// has, so that removeLeftovers never takes a person's own ".<name>.kt-backup" for ours. O_EXCL
// and linkat(2) never take a name that is there already, so the names need only differ, not be
// secret: getrandom(2) where it answers at once, the clock otherwise.
constexpr std::size_t kSuffixLength = 6;
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string randomSuffix() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<std::uint64_t>(::getpid()) << 40);
    // splitmix64's finaliser, so nearby clock readings give unrelated names.
    bits = (bits ^ (bits >> 30)) * 0xbf58476d1ce4e5b9u;
    bits = (bits ^ (bits >> 27)) * 0x94d049bb133111ebu;
    bits ^= bits >> 31;
  }
  std::string suffix(kSuffixLength, 'X');
  for (std::size_t i = 0; i < kSuffixLength; ++i) {
    const std::string_view alphabet = i % 2 == 0 ? kDigits : kLetters;
    suffix[i] = alphabet[bits % alphabet.size()];
    bits /= alphabet.size();
  }
  return suffix;
}

bool isRandomSuffix(std::string_view suffix) {
  if (suffix.size() != kSuffixLength) {
    return false;
  }
  for (std::size_t i = 0; i < kSuffixLength; ++i) {
    const std::string_view alphabet = i % 2 == 0 ? kDigits : kLetters;
    if (alphabet.find(suffix[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// What open(2) answers for O_TMPFILE where the filesystem, or a kernel before 3.11, cannot make
// a nameless file.
bool refusesNamelessFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

// The temporary file: closed when it goes, and removed if it has a name by then, unless commit()
// said that name now stands at the path. Cleaning up is all its destructor does; the results are
// not needed there.
class TemporaryFile {
 public:
  TemporaryFile(FileSystemCalls& calls, std::string folder, std::string name)
      : calls_(calls), folder_(std::move(folder)), name_(std::move(name)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) {
      calls_.close(fd_);
    }
    if (!path_.empty() && !committed_) {
      calls_.unlink(path_.c_str());
    }
  }

  // A nameless file in the folder, so that a process killed before the rename leaves nothing;
  // a named one where that cannot be had. Locked (flock) at once, before a nameless one has a
  // name, and until
  // the write is over, so that a named temporary file that nobody holds locked was left by a
  // writer that is gone (see removeLeftovers).
  kt::Result<void> create() {
    auto created = createUnlocked();
    if (!created) {
      return created;
    }
    lock_ = kt::FileDescriptor(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    if (!lock_ || ::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      return failed("lock", description());
    }
    return {};
  }

  kt::Result<void> createUnlocked() {
    // A nameless file is named through /proc; without it, it could never be named.
    struct stat st {};
    if (calls_.lstat("/proc/self/fd", &st) == 0) {
      int fd = calls_.openTemporary(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        return {};
      }
      if (!refusesNamelessFiles(errno)) {
        return failed("create a temporary file in", folder_);
      }
    }
    return underFreeName("create a temporary file in", [&](const std::string& candidate) {
      int fd = calls_.openTemporary(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        return false;
      }
      fd_ = fd;
      return true;
    });
  }

  // Gives a nameless file its name beside the target, written and flushed by now, so that a
  // leftover of a kill holds a whole save. A named file has one already.
  kt::Result<void> name() {
    if (!path_.empty()) {
      return {};
    }
    return underFreeName("name the temporary file in", [&](const std::string& candidate) {
      return calls_.linkTemporary(fd_, candidate.c_str()) == 0;
    });
  }

  kt::Result<void> writeAll(std::string_view contents) {
    while (!contents.empty()) {
      ssize_t n = calls_.write(fd_, contents.data(), contents.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        // A write that makes no progress would loop for ever; call it what it most likely is.
        if (n == 0) {
          errno = ENOSPC;
        }
        return failed("write", description());
      }
      contents.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Closes the descriptor, which is gone afterwards whatever close says. An error here may be
  // the first report of a failed write (NFS, quotas), so it fails the save.
  kt::Result<void> close() {
    int fd = fd_;
    fd_ = -1;
    if (calls_.close(fd) != 0) {
      return failed("close", description());
    }
    return {};
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // For messages: the name once it has one.
  std::string description() const { return path_.empty() ? "a temporary file in " + folder_ : path_; }
  void commit() { committed_ = true; }

 private:
  // Tries names ".<name>.kt-XXXXXX" in the folder until `take` gets one, which becomes the file's
  // name; a clash with a leftover or another writer's file tries anew. The "kt-" keeps our names
  // apart from the ".<name>.XXXXXX" that other tools (file copiers, restores) use for their own
  // temporary files, which removeLeftovers must never take for ours.
  template <typename Take>
  kt::Result<void> underFreeName(const char* what, Take take) {
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      std::string candidate = folder_ + "/." + name_ + kTemporaryMark + randomSuffix();
      if (take(candidate)) {
        path_ = std::move(candidate);
        return {};
      }
      if (errno != EEXIST) {
        break;
      }
    }
    return failed(what, folder_);
  }

  FileSystemCalls& calls_;
  const std::string folder_;
  const std::string name_;  // of the target
  int fd_ = -1;
  // Shares fd_'s open file and so its flock, which must outlive close(), made before the rename.
  kt::FileDescriptor lock_;
  std::string path_;
  bool committed_ = false;
};

// Closes the folder's descriptor when it goes; nothing was written through it, so a failed close
// loses nothing.
class FolderDescriptor {
 public:
  FolderDescriptor(FileSystemCalls& calls, int fd) : calls_(calls), fd_(fd) {}
  FolderDescriptor(const FolderDescriptor&) = delete;
  FolderDescriptor& operator=(const FolderDescriptor&) = delete;
  ~FolderDescriptor() { calls_.close(fd_); }
  int get() const { return fd_; }

 private:
  FileSystemCalls& calls_;
  int fd_;
};

int retryingFsync(FileSystemCalls& calls, int fd, int (FileSystemCalls::*sync)(int)) {
  int rc;
  do {
    rc = (calls.*sync)(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

kt::Result<SeenFile> write(const std::string& path, std::string_view contents) {
  return write(path, contents, StillWanted());
}

kt::Result<SeenFile> write(const std::string& path, std::string_view contents,
                           const StillWanted& stillWanted) {
  FileSystemCalls* calls = defaultCalls().load();
  return write(path, contents, calls ? *calls : FileSystemCalls::real(), stillWanted);
}

kt::Result<SeenFile> write(const std::string& path, std::string_view contents, FileSystemCalls& calls,
                           const StillWanted& stillWanted) {
  const Target target = KT_TRY(resolve(path, calls));
  const std::string folder = folderOfPath(target.path);
  const std::string name = target.path.substr(target.path.rfind('/') + 1);
  if (name.empty()) {
    errno = EISDIR;
    return failed("write", path);
  }

  // Opened before anything changes, so failing to open it leaves everything as it was.
  int folderFd = calls.openDirectory(folder.c_str());
  if (folderFd < 0) {
    return failed("open folder", folder);
  }
  FolderDescriptor folderDescriptor(calls, folderFd);

  TemporaryFile temp(calls, folder, name);
  KT_TRY(temp.create());
  KT_TRY(temp.writeAll(contents));
  // Owner, then mode (chown may clear set-id bits), before the flush, so the flush makes them
  // durable as well. Only root may give a file away: EPERM is the expected answer for anyone else.
  if (target.exists && (target.owner != ::geteuid() || target.group != ::getegid()) &&
      calls.fchown(temp.fd(), target.owner, target.group) != 0 && errno != EPERM) {
    return failed("fchown", temp.description());
  }
  if (calls.fchmod(temp.fd(), target.mode) != 0) {
    return failed("fchmod", temp.description());
  }
  if (retryingFsync(calls, temp.fd(), &FileSystemCalls::fsync) != 0) {
    return failed("fsync", temp.description());
  }
  struct stat st {};
  if (calls.fstat(temp.fd(), &st) != 0) {
    return failed("fstat", temp.description());
  }
  KT_TRY(temp.name());
  // The new file, held by a descriptor of its own from before the rename, so that what is
  // returned is this file even when another writer replaces it at once.
  kt::FileDescriptor held(::open(temp.path().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat heldSt {};
  if (!held || ::fstat(held.get(), &heldSt) != 0 || heldSt.st_ino != st.st_ino ||
      heldSt.st_dev != st.st_dev) {
    return failed("hold", temp.description());
  }
  KT_TRY(temp.close());
  if (stillWanted && !stillWanted()) {
    return kt::failure("write " + path + ": given up before the rename", ECANCELED);
  }
  if (calls.rename(temp.path().c_str(), target.path.c_str()) != 0) {
    return failed("rename onto", target.path);
  }
  temp.commit();

  if (retryingFsync(calls, folderDescriptor.get(), &FileSystemCalls::fsyncDirectory) != 0 &&
      errno != EINVAL && errno != ENOTSUP) {
    return tl::unexpected(kt::Error::fromErrno("flush folder " + folder + " (" + target.path +
                                                   " holds the new contents, which may not survive a crash)",
                                               errno));
  }
  // Described after the rename, which changes its status-change time.
  if (::fstat(held.get(), &heldSt) != 0) {
    heldSt = st;
  }
  return SeenFile(std::move(held), heldSt);
}

std::string replacedPath(const std::string& path) {
  auto target = resolve(path, FileSystemCalls::real());
  return target ? target->path : path;
}

int removeLeftovers(const std::string& path) {
  auto target = resolve(path, FileSystemCalls::real());
  if (!target) {
    return 0;
  }
  const std::string folder = folderOfPath(target->path);
  std::string prefix(1, '.');
  prefix.append(target->path, target->path.rfind('/') + 1).append(kTemporaryMark);
  kt::FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = folderFd ? ::fdopendir(folderFd.take()) : nullptr;
  if (!listing) {
    return 0;
  }
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (!name.starts_with(prefix) || !isRandomSuffix(std::string_view(name).substr(prefix.size()))) {
      continue;
    }
    kt::FileDescriptor file(
        ::openat(::dirfd(listing), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // Ours (same owner, a regular file of one name: our writer never links it twice) and unlocked:
    // its writer is gone. The lock is kept until the name is gone, so no writer can take the file
    // meanwhile.
    if (file && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        st.st_uid == ::geteuid() && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0 &&
        ::unlinkat(::dirfd(listing), name.c_str(), 0) == 0) {
      ++removed;
    }
  }
  ::closedir(listing);
  return removed;
}

FileSystemCalls* setDefaultCallsForTesting(FileSystemCalls* calls) {
  return defaultCalls().exchange(calls);
}

}  // namespace AtomicFileWriter
