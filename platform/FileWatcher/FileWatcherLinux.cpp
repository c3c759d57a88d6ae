#include "FileWatcher.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "AppKit/NSWorkspace.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/FileIdentity.h"
#include "Foundation/NSMutableDictionary.h"
#include "Foundation/NSString.h"
#include "Foundation/RunLoop.h"

namespace {

std::atomic<bool> gCreationFailsForTesting{false};

// The same mask for every watch: two paths naming one file share the kernel's watch, so the
// paths' own kinds are applied afterwards. IN_UNMOUNT, IN_IGNORED and IN_Q_OVERFLOW come anyway.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

// On a path's folder, for a path whose own object cannot serve (see addPath): the name's arrivals
// and departures. IN_MASK_ADD, since the folder may be watched as a file object too.
constexpr std::uint32_t kNameMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_MASK_ADD;

// inotify_init1 gives EMFILE for both the process's descriptor limit and the user's instances.
bool outOfDescriptors() {
  kt::FileDescriptor probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return !probe && errno == EMFILE;
}

// Says once per process which limit ran out, since the user must raise it (inotify(7)).
void reportLimit(int error) {
  static std::atomic<bool> watchesReported{false};
  static std::atomic<bool> instancesReported{false};
  if (error == ENOSPC && !watchesReported.exchange(true)) {
    std::fprintf(stderr,
                 "file watcher: out of inotify watches, so changes to some files go unseen; raise the "
                 "limit with sysctl fs.inotify.max_user_watches=<more>\n");
  } else if (error == EMFILE && !outOfDescriptors() && !instancesReported.exchange(true)) {
    std::fprintf(stderr,
                 "file watcher: out of inotify instances, so changes to files go unseen; raise the "
                 "limit with sysctl fs.inotify.max_user_instances=<more>\n");
  }
}

// What one read asks for: the events of several changes at once (an event with no name is 16
// bytes; one naming an entry of a watched folder at most 16 + NAME_MAX + 1).
constexpr std::size_t kReadChunk = 4096;

// How long the main thread, woken by the doorbell, waits for the watcher's thread to hand over
// what rang it before it goes back to its loop (where the hand-over wakes it again).
constexpr std::chrono::nanoseconds kDoorbellWait = std::chrono::microseconds(100);

// How long the files of ended watches wait for the next change before they are closed anyway.
constexpr std::chrono::nanoseconds kClosingDelay = std::chrono::milliseconds(100);

constexpr FileChangeKinds kEndingKinds =
    kindBit(FileChangeKind::Deleted) | kindBit(FileChangeKind::AccessRevoked);

// What fstat says about a watched file. inotify(7) tells only that the metadata changed
// (IN_ATTRIB) or the file was modified (IN_MODIFY); comparing this with the last look tells which
// change it was.
struct FileStatus {
  FileIdentity identity;
  nlink_t links = 0;
  off_t size = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  timespec modified{};
  timespec changed{};  // moves with every change to the file, a rename of it included
};

FileStatus statusFrom(const struct stat& st) {
  return FileStatus{{st.st_dev, st.st_ino},
                    st.st_nlink,
                    st.st_size,
                    st.st_mode,
                    st.st_uid,
                    st.st_gid,
                    st.st_mtim,
                    st.st_ctim};
}

std::optional<FileStatus> statusOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return std::nullopt;
  }
  return statusFrom(st);
}

// A watched file's status and the mount it was reached through (0 when the kernel cannot say),
// in one call, as a new watch needs both.
struct WatchedStatus {
  FileStatus status;
  std::uint64_t mountId = 0;
};

std::optional<WatchedStatus> watchedStatusOf(int fd) {
  struct statx stx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &stx) != 0) {
    return std::nullopt;
  }
  FileStatus status{{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino},
                    stx.stx_nlink,
                    static_cast<off_t>(stx.stx_size),
                    stx.stx_mode,
                    stx.stx_uid,
                    stx.stx_gid,
                    {stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec},
                    {stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec}};
  return WatchedStatus{status, (stx.stx_mask & STATX_MNT_ID) ? stx.stx_mnt_id : 0};
}

std::optional<FileIdentity> identityAt(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileIdentity{st.st_dev, st.st_ino};
}

bool contentDiffers(const FileStatus& a, const FileStatus& b) {
  return a.size != b.size || a.modified.tv_sec != b.modified.tv_sec ||
         a.modified.tv_nsec != b.modified.tv_nsec;
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool modeOrOwnerDiffers(const FileStatus& a, const FileStatus& b) {
  return a.mode != b.mode || a.owner != b.owner || a.group != b.group;
}

// The kinds that a file's events carry, given its status before and after them.
FileChangeKinds kindsOf(std::uint32_t events, const FileStatus& before, const FileStatus& after) {
  FileChangeKinds kinds = 0;
  if (events & IN_MOVE_SELF) {
    kinds |= kindBit(FileChangeKind::Renamed);
  }
  // A store through a shared mapping shows only as IN_CLOSE_WRITE; any writer's close does too.
  if ((events & IN_MODIFY) || ((events & IN_CLOSE_WRITE) && contentDiffers(before, after))) {
    kinds |= kindBit(FileChangeKind::WrittenTo);
  }
  // Our own descriptor keeps the file alive, so IN_DELETE_SELF waits for removePath(): the last
  // name going shows as IN_ATTRIB with no links left.
  if (after.links == 0 || (events & IN_DELETE_SELF)) {
    kinds |= kindBit(FileChangeKind::Deleted);
  }
  // A link count that moved explains IN_ATTRIB, unless the mode or the owner moved too.
  if ((events & IN_ATTRIB) && (after.links == before.links || modeOrOwnerDiffers(before, after))) {
    kinds |= kindBit(FileChangeKind::AttributesChanged);
  }
  if (after.size > before.size) {
    kinds |= kindBit(FileChangeKind::SizeIncreased);
  }
  if (after.links != before.links) {
    kinds |= kindBit(FileChangeKind::LinkCountChanged);
  }
  if (events & IN_UNMOUNT) {
    kinds |= kindBit(FileChangeKind::AccessRevoked);
  }
  return kinds;
}

// After the kernel dropped events, the ones that a file's status shows it must have had.
std::uint32_t eventsShownBy(const FileStatus& before, const FileStatus& after) {
  std::uint32_t events = 0;
  if (contentDiffers(before, after)) {
    events |= IN_MODIFY;
  }
  if (after.links != before.links || modeOrOwnerDiffers(before, after)) {
    events |= IN_ATTRIB;
  }
  return events;
}

// One turn of a wait for another thread, easing the core for its sibling.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// The mounts listed in a mountinfo file (the first field of each line); empty when unreadable.
std::set<std::uint64_t> mountIdsIn(int mountinfo) {
  std::string text;
  if (::lseek(mountinfo, 0, SEEK_SET) != 0) {
    return {};
  }
  char chunk[8192];
  ssize_t n;
  while ((n = ::read(mountinfo, chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (n < 0) {
    return {};
  }
  std::set<std::uint64_t> ids;
  for (std::size_t line = 0; line < text.size();) {
    ids.insert(std::strtoull(text.c_str() + line, nullptr, 10));
    std::size_t end = text.find('\n', line);
    line = end == std::string::npos ? text.size() : end + 1;
  }
  return ids;
}

class InotifyFileWatcher final : public FileWatcher, public std::enable_shared_from_this<InotifyFileWatcher> {
 public:
  InotifyFileWatcher(kt::FileDescriptor inotify, kt::FileDescriptor doorbell, kt::FileDescriptor wake,
                     kt::FileDescriptor mountinfo)
      : inotify_(std::move(inotify)),
        doorbell_(std::move(doorbell)),
        wake_(std::move(wake)),
        mountinfo_(std::move(mountinfo)) {}

  // Runs where the last owner lets go (often the main thread, inside a delivery), never on the
  // watcher's own thread: that thread holds no owning reference, so joining it is safe here.
  ~InotifyFileWatcher() override {
    if (kt::RunLoop::isMainThread()) {
      doorbellWatch_.reset();
    } else if (doorbell_) {
      // The loop's table is the main thread's: the doorbell stays open until it leaves it there,
      // so that its number cannot name another descriptor meanwhile.
      kt::RunLoop::main().post(
          [watch = std::make_shared<kt::Registration>(std::move(doorbellWatch_)),
           doorbell = std::make_shared<kt::FileDescriptor>(std::move(doorbell_))] { watch->reset(); });
    }
    stopping_.store(true);
    wakeThread();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  bool start() {
    // Every signal stays blocked in the new thread from its first instruction, so SIGINT and
    // SIGTERM go to the run loop's signalfd and never interrupt the watcher.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started && doorbell_) {
      doorbellWatch_ = kt::RunLoop::main().watchReadable(doorbell_.get(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->answerDoorbell();
        }
      });
    }
    return started;
  }

  void addPath(const std::string& path, FileChangeKinds kinds) override {
    std::lock_guard lock(mutex_);
    if (paths_.count(path)) {
      return;
    }
    kt::FileDescriptor file(::open(path.c_str(), O_PATH | O_CLOEXEC));
    std::optional<FileStatus> status = file ? statusOf(file.get()) : std::nullopt;
    if (!status) {
      return;
    }
    addHeld(path, kinds, std::move(file), *status, identityAt(path) == status->identity);
  }

  void addPath(const std::string& path, const SeenFile& seen, FileChangeKinds kinds) override {
    std::lock_guard lock(mutex_);
    if (paths_.count(path)) {
      return;
    }
    // A descriptor of our own for the caller's file: no second look-up of the path, and nothing
    // the caller does with its descriptor later can end the watch.
    kt::FileDescriptor file(::fcntl(seen.descriptor(), F_DUPFD_CLOEXEC, 0));
    if (!file) {
      reportLimit(errno);
      return;
    }
    // The caller found the file at the path. Should another one have taken the path since, the
    // file's link count has moved, and the look after the watch reports it.
    addHeld(path, kinds, std::move(file), statusFrom(seen.status()), true);
  }

  void removePath(const std::string& path) override {
    std::lock_guard lock(mutex_);
    auto entry = paths_.find(path);
    if (entry == paths_.end()) {
      return;
    }
    std::optional<int> wd = entry->second.wd;
    const bool throughFolder = entry->second.throughFolder;
    paths_.erase(entry);
    if (wd && throughFolder) {
      leaveNameWatch(*wd, path);
    } else if (wd) {
      (void)leaveWatch(*wd, path, KernelWatch::Remove);  // its descriptor closes here
    }
  }

  bool watches(const std::string& path) const override {
    std::lock_guard lock(mutex_);
    auto entry = paths_.find(path);
    return entry != paths_.end() && entry->second.wd.has_value();
  }

  void setDelegate(std::shared_ptr<FileWatcherDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  std::shared_ptr<FileWatcherDelegate> delegate() const override { return delegate_; }

 private:
  struct PathEntry {
    FileChangeKinds kinds;
    // The watch this path is on; none once it reported deleted or access revoked.
    std::optional<int> wd;
    // Whether the path named the watched file at the last look, to tell a rename onto the path
    // (the file lost this name) from the file being moved away.
    bool named;
    // Watched through its name in the parent folder (a NameWatch) rather than as a file object.
    bool throughFolder = false;
  };

  // A folder watched for the names of paths added through it: the path reports deleted once
  // another object takes its name, or once a file (not a folder, whose removal comes before its
  // replacement can) leaves it. Nothing else is reported for such a path.
  struct NameWatch {
    struct Name {
      std::string name;
      std::string path;
      bool isFolder;
      FileIdentity identity;  // of what stood at the path when added
    };
    std::vector<Name> names;
  };

  struct Watch {
    // O_PATH: needs no read permission, makes no open or close events, and lets fstat see the
    // file after its last name is gone.
    kt::FileDescriptor file;
    std::optional<int> doorbellWd;  // the same file's watch on the doorbell
    FileStatus last;
    std::uint64_t mountId = 0;
    std::vector<std::string> paths;  // the paths still on this watch, in the order added
  };

  struct Change {
    std::string path;
    FileChangeKinds kinds;
  };

  enum class KernelWatch { Remove, Keep };

  // A watch that a change ended, let go once the change is handed over: removing a kernel watch
  // and the last close of a replaced file take longer than telling of the change.
  struct EndedWatch {
    int wd;
    bool inKernel;  // false when the kernel ended it itself (IN_IGNORED came with the change)
    kt::FileDescriptor file;
    std::optional<int> doorbellWd;
  };

  // Watches the file held by `file`, whose status was `status` when it was found at path. mutex_
  // held.
  void addHeld(const std::string& path, FileChangeKinds kinds, kt::FileDescriptor file,
               const FileStatus& status, bool named) {
    // A folder's removal is never reported on its own watch while it is held (rmdir sends no
    // IN_ATTRIB), and a file we may not read cannot be watched at all: for both, the name in the
    // parent folder is watched instead, so that whatever takes the path's place is seen.
    if (S_ISDIR(status.mode)) {
      addThroughFolder(path, kinds, status);
      return;
    }
    // Through the descriptor, not the name: should the path be replaced meanwhile, the watch still
    // lands on the file held, so the watch and the status read from the descriptor agree.
    std::string held = "/proc/self/fd/" + std::to_string(file.get());
    int wd = ::inotify_add_watch(inotify_.get(), held.c_str(), kWatchMask);
    if (wd < 0) {
      if (errno == EACCES) {
        addThroughFolder(path, kinds, status);
      } else {
        reportLimit(errno);  // the path goes unwatched
      }
      return;
    }
    auto [watch, isNew] = watches_.try_emplace(wd);
    if (isNew) {
      // The file may have changed, or been replaced, since its status was taken and before the
      // kernel watched it: then the kernel never reports it. The thread compares the status
      // again and reports what it finds, as it would have heard it.
      std::optional<WatchedStatus> now = watchedStatusOf(file.get());
      // The status-change time is what shows a rename; the rest shows what a coarse clock may
      // hide in it.
      if (!now || now->status.links == 0 || eventsShownBy(status, now->status) != 0 ||
          !sameTime(now->status.changed, status.changed)) {
        recheck_.push_back(wd);
        wakeThread();
      }
      watch->second.mountId = now ? now->mountId : 0;
      watch->second.last = status;
      if (doorbell_) {
        int rung = ::inotify_add_watch(doorbell_.get(), held.c_str(), kWatchMask);
        watch->second.doorbellWd = rung >= 0 ? std::optional<int>(rung) : std::nullopt;
      }
      watch->second.file = std::move(file);
    }
    // Otherwise another path names this file: its watch and descriptor serve both.
    watch->second.paths.push_back(path);
    paths_.emplace(path, PathEntry{kinds, wd, named});
  }

  // mutex_ held.
  void addThroughFolder(const std::string& path, FileChangeKinds kinds, const FileStatus& status) {
    const std::string folder = folderOfPath(path);
    int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kNameMask);
    if (wd < 0) {
      reportLimit(errno);
      return;
    }
    const bool isFolder = S_ISDIR(status.mode);
    nameWatches_[wd].names.push_back({path.substr(path.rfind('/') + 1), path, isFolder, status.identity});
    paths_.emplace(path, PathEntry{kinds, wd, true, true});
    // Replaced between the open and the watch: looked at again on the watcher's thread.
    if (identityAt(path) != status.identity) {
      nameRecheck_.push_back(wd);
      wakeThread();
    }
  }

  // mutex_ held.
  void leaveNameWatch(int wd, const std::string& path) {
    auto watch = nameWatches_.find(wd);
    if (watch == nameWatches_.end()) {
      return;
    }
    std::erase_if(watch->second.names, [&](const NameWatch::Name& n) { return n.path == path; });
    if (watch->second.names.empty()) {
      nameWatches_.erase(watch);
      // Unless the folder is also watched as a file object, whose watch shares this number.
      if (!watches_.count(wd)) {
        ::inotify_rm_watch(inotify_.get(), wd);
      }
    }
  }

  // The paths on name watch wd that an event for `name` (or, with no name, a look at each path
  // after lost events) ends. mutex_ held.
  void collectNames(int wd, const std::optional<std::string>& name, std::uint32_t events,
                    std::vector<Change>& changes) {
    auto watch = nameWatches_.find(wd);
    if (watch == nameWatches_.end()) {
      return;
    }
    std::vector<std::string> ended;
    for (const NameWatch::Name& n : watch->second.names) {
      bool ends;
      if (name) {
        const bool arrived = events & (IN_CREATE | IN_MOVED_TO);
        ends = *name == n.name && (arrived || !n.isFolder);
      } else {
        auto standing = identityAt(n.path);
        ends = standing ? *standing != n.identity : !n.isFolder;
      }
      if (ends) {
        ended.push_back(n.path);
      }
    }
    for (const std::string& path : ended) {
      PathEntry& entry = paths_.at(path);
      if (entry.kinds & kindBit(FileChangeKind::Deleted)) {
        changes.push_back(Change{path, kindBit(FileChangeKind::Deleted)});
      }
      entry.wd.reset();
      leaveNameWatch(wd, path);
    }
  }

  // The watcher's thread.
  void run() {
    pollfd fds[] = {{inotify_.get(), POLLIN, 0},
                    {wake_.get(), POLLIN, 0},
                    {mountinfo_.get(), POLLPRI, 0},
                    {-1, POLLIN, 0}};  // the closing timer, once made
    for (;;) {
      fds[3].fd = closingTimer_ ? closingTimer_.get() : -1;
      if (::poll(fds, std::size(fds), -1) < 0) {
        if (errno == EINTR || errno == ENOMEM) {
          continue;
        }
        std::fprintf(stderr, "file watcher: poll: %s; no more changes are reported\n", std::strerror(errno));
        return;
      }
      handingOver_.store(true);
      std::vector<Change> changes;
      if (fds[1].revents) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
        if (stopping_.load()) {
          return;
        }
        changes = recheck();
      }
      if (fds[0].revents & POLLIN) {
        std::vector<Change> heard = readChanges();
        changes.insert(changes.end(), heard.begin(), heard.end());
      }
      // proc(5): a mount or unmount in our namespace shows as POLLPRI on mountinfo.
      if (fds[2].revents & (POLLPRI | POLLERR)) {
        std::vector<Change> revoked = dropUnmounted();
        changes.insert(changes.end(), revoked.begin(), revoked.end());
      }
      if (fds[3].revents) {
        std::uint64_t expirations;
        [[maybe_unused]] ssize_t r = ::read(closingTimer_.get(), &expirations, sizeof expirations);
        closable_.clear();
      }
      handOver(changes);
      handingOver_.store(false);
      // The files of the watches that earlier batches ended are freed now, while the main thread
      // reads the change just handed over, which needs nothing of this thread, rather than while
      // the next change waits to be heard.
      if (!changes.empty()) {
        closable_.clear();
      }
      // The watches that this batch ended put their IN_IGNORED in the queue as they were
      // removed: taken now, they cost one read rather than a second wake-up.
      while (letEndedWatchesGo()) {
        std::vector<Change> late = readChanges();
        handOver(late);
      }
    }
  }

  // The main thread, woken by the kernel at the same moment as this watcher's thread (each
  // watched file is watched on the doorbell too), waits here for the hand-over instead of
  // sleeping until it comes: a sleeping thread takes tens of microseconds to wake, and the
  // change then reaches it that much sooner. It waits as long as this thread has events left to
  // read or a batch not yet handed over, never longer than kDoorbellWait.
  void answerDoorbell() {
    alignas(inotify_event) char rung[kReadChunk];
    while (::read(doorbell_.get(), rung, sizeof rung) > 0) {
    }
    const auto deadline = std::chrono::steady_clock::now() + kDoorbellWait;
    do {
      int unread = 0;
      if (!handingOver_.load() && ::ioctl(inotify_.get(), FIONREAD, &unread) == 0 && unread == 0) {
        return;
      }
      relax();
    } while (std::chrono::steady_clock::now() < deadline);
  }

  // Reads everything pending as one batch: each watch's events in it make one change. The
  // descriptor does not block, so with nothing pending the batch is empty.
  std::vector<Change> readChanges() {
    std::size_t kept = pending_.size();
    pending_.resize(kept + kReadChunk);
    std::size_t got = readSome(pending_.data() + kept, kReadChunk);
    // A full chunk may leave more behind: FIONREAD tells how much, which the same batch takes.
    int available = 0;
    if (got == kReadChunk && ::ioctl(inotify_.get(), FIONREAD, &available) == 0 && available > 0) {
      pending_.resize(kept + got + static_cast<std::size_t>(available));
      got += readSome(pending_.data() + kept + got, static_cast<std::size_t>(available));
    }
    pending_.resize(kept + got);

    std::vector<std::pair<int, std::uint32_t>> events;  // by watch, in the order first seen
    // Events naming an entry of a watched folder, which only name watches ask for.
    std::vector<std::tuple<int, std::string, std::uint32_t>> named;
    bool overflowed = false;
    std::size_t at = 0;
    while (pending_.size() - at >= sizeof(inotify_event)) {
      inotify_event event;
      std::memcpy(&event, pending_.data() + at, sizeof event);
      std::size_t size = sizeof(inotify_event) + event.len;
      if (pending_.size() - at < size) {
        break;  // the rest of this event comes with the next read
      }
      at += size;
      if (event.mask & IN_Q_OVERFLOW) {
        overflowed = true;
        continue;
      }
      int wd = event.wd;
      if (event.len > 0) {
        const char* name = pending_.data() + at - event.len;
        named.emplace_back(wd, std::string(name, ::strnlen(name, event.len)), event.mask);
        continue;
      }
      auto seen = std::find_if(events.begin(), events.end(), [wd](const auto& e) { return e.first == wd; });
      if (seen == events.end()) {
        events.emplace_back(wd, event.mask);
      } else {
        seen->second |= event.mask;
      }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));

    std::lock_guard lock(mutex_);
    if (overflowed) {
      // Events were dropped: every watch is looked at again, not only those heard from.
      for (const auto& [wd, watch] : watches_) {
        if (std::none_of(events.begin(), events.end(), [wd = wd](const auto& e) { return e.first == wd; })) {
          events.emplace_back(wd, 0);
        }
      }
    }
    std::vector<Change> changes;
    for (const auto& [wd, mask] : events) {
      collect(wd, mask, overflowed, changes);  // events of removed watches find none
    }
    for (const auto& [wd, name, mask] : named) {
      collectNames(wd, name, mask, changes);
    }
    if (overflowed) {
      std::vector<int> all;
      for (const auto& [wd, watch] : nameWatches_) {
        all.push_back(wd);
      }
      for (int wd : all) {
        collectNames(wd, std::nullopt, 0, changes);
      }
    }
    return changes;
  }

  std::size_t readSome(char* into, std::size_t size) {
    ssize_t n = ::read(inotify_.get(), into, size);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // The watches added while their file may already have been replaced, judged from the status
  // alone, as after an overflow.
  std::vector<Change> recheck() {
    std::lock_guard lock(mutex_);
    std::vector<Change> changes;
    for (int wd : std::exchange(recheck_, {})) {
      collect(wd, 0, true, changes);
    }
    for (int wd : std::exchange(nameRecheck_, {})) {
      collectNames(wd, std::nullopt, 0, changes);
    }
    return changes;
  }

  void wakeThread() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  // Reports access revoked for the files whose mount has been detached and lets them go, so the
  // unmount can finish: our descriptors would otherwise hold the filesystem for good.
  std::vector<Change> dropUnmounted() {
    std::set<std::uint64_t> mounted = mountIdsIn(mountinfo_.get());
    std::vector<Change> changes;
    if (mounted.empty()) {
      return changes;
    }
    std::lock_guard lock(mutex_);
    std::vector<int> gone;
    for (const auto& [wd, watch] : watches_) {
      if (watch.mountId != 0 && !mounted.count(watch.mountId)) {
        gone.push_back(wd);
      }
    }
    for (int wd : gone) {
      collect(wd, IN_UNMOUNT, false, changes);
    }
    return changes;
  }

  // Turns one watch's events into a change for each of its paths. mutex_ held.
  void collect(int wd, std::uint32_t events, bool overflowed, std::vector<Change>& changes) {
    auto found = watches_.find(wd);
    if (found == watches_.end()) {
      return;
    }
    Watch& watch = found->second;
    FileStatus before = watch.last;
    FileStatus after = statusOf(watch.file.get()).value_or(before);
    watch.last = after;
    if (overflowed) {
      events |= eventsShownBy(before, after);
    }
    FileChangeKinds kinds = kindsOf(events, before, after);
    bool kernelDropped = events & IN_IGNORED;
    if (kernelDropped && !(kinds & kEndingKinds)) {
      // The kernel ended the watch without saying why: nothing more can be seen of the file.
      kinds |= kindBit(FileChangeKind::AccessRevoked);
    }

    // A copy: a path that ends leaves watch.paths.
    for (const std::string& path : std::vector<std::string>(watch.paths)) {
      PathEntry& entry = paths_.at(path);
      // A file with no name left cannot be the one the path names.
      bool named = after.links > 0 && identityAt(path) == after.identity;
      FileChangeKinds pathKinds = kinds;
      if (entry.named && !named) {
        // Another file took the path while this one kept a name elsewhere (it lost a link), or the
        // file moved away, which only the status shows once its IN_MOVE_SELF was dropped.
        if (after.links < before.links) {
          pathKinds |= kindBit(FileChangeKind::Deleted);
        } else if (overflowed) {
          pathKinds |= kindBit(FileChangeKind::Renamed);
        }
      }
      entry.named = named;
      if (pathKinds & entry.kinds) {
        changes.push_back(Change{path, static_cast<FileChangeKinds>(pathKinds & entry.kinds)});
      }
      if (pathKinds & kEndingKinds) {
        entry.wd.reset();
        std::optional<int> doorbellWd = watch.doorbellWd;
        if (kt::FileDescriptor released = leaveWatch(wd, path, KernelWatch::Keep)) {
          ended_.push_back(EndedWatch{wd, !kernelDropped, std::move(released), doorbellWd});
        }
      }
    }
  }

  // Takes path off watch wd, and ends the watch when no path is left on it, giving up the file's
  // descriptor for the caller to close. mutex_ held.
  [[nodiscard]] kt::FileDescriptor leaveWatch(int wd, const std::string& path, KernelWatch kernelWatch) {
    auto watch = watches_.find(wd);
    if (watch == watches_.end()) {
      return {};
    }
    std::erase(watch->second.paths, path);
    if (!watch->second.paths.empty()) {
      return {};
    }
    // Its IN_IGNORED is queued at once and finds no watch; watch numbers are not reused soon
    // (the kernel hands them out cyclically).
    if (kernelWatch == KernelWatch::Remove) {
      ::inotify_rm_watch(inotify_.get(), wd);
      if (watch->second.doorbellWd) {
        ::inotify_rm_watch(doorbell_.get(), *watch->second.doorbellWd);
      }
    }
    kt::FileDescriptor file = std::move(watch->second.file);
    watches_.erase(watch);
    return file;
  }

  // Whether a standing watch rings the doorbell through doorbellWd: the kernel gives a file
  // watched again the number it still has. mutex_ held.
  bool onDoorbell(int doorbellWd) const {
    return std::any_of(watches_.begin(), watches_.end(),
                       [&](const auto& watch) { return watch.second.doorbellWd == doorbellWd; });
  }

  // Removes the kernel watches of ended_ and keeps their files for closing later; whether it
  // removed any, since each removal queues an IN_IGNORED, which the caller takes at once rather
  // than being woken for it. The watcher's thread.
  //
  // A replaced file's last holder frees it, which may mean waiting for the disk (a discard, a
  // journal commit). Closing its file at once would often make the main thread that last holder,
  // in the middle of its reload, since it holds the file too until it has read the new one; so
  // the file waits for the next batch's hand-over, or kClosingDelay when none comes.
  bool letEndedWatchesGo() {
    if (ended_.empty()) {
      return false;
    }
    bool removed = false;
    std::vector<kt::FileDescriptor> files;
    {
      std::lock_guard lock(mutex_);
      for (EndedWatch& ended : ended_) {
        // The same file added again meanwhile (by another of its names) got the same number
        // back from the kernel, and its new watch is that same kernel watch.
        if (ended.inKernel && !watches_.count(ended.wd) && !nameWatches_.count(ended.wd)) {
          ::inotify_rm_watch(inotify_.get(), ended.wd);
          removed = true;
        }
        // Its doorbell too, before the file's descriptor closes: a watch holds its file, and the
        // last holder is the one that frees it. The main thread answers the removal's ring (an
        // IN_IGNORED) mostly while it is busy with the change just handed over.
        if (ended.inKernel && ended.doorbellWd && !onDoorbell(*ended.doorbellWd)) {
          ::inotify_rm_watch(doorbell_.get(), *ended.doorbellWd);
        }
        files.push_back(std::move(ended.file));
      }
    }
    ended_.clear();
    if (!closingTimer_) {
      closingTimer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    }
    const itimerspec once{{0, 0}, {0, kClosingDelay.count()}};
    if (closingTimer_ && ::timerfd_settime(closingTimer_.get(), 0, &once, nullptr) == 0) {
      for (kt::FileDescriptor& file : files) {
        closable_.push_back(std::move(file));
      }
    }  // else no timer: they close here and now
    return removed;
  }

  // Tells the desktop of each change from this thread, then posts it to the main thread. Bound
  // to a weak reference: a watcher destroyed meanwhile delivers nothing.
  void handOver(std::vector<Change>& changes) {
    for (Change& change : changes) {
      NSWorkspace::sharedWorkspace().noteFileSystemChanged(change.path);
      kt::RunLoop::main().post([weak = weak_from_this(), change = std::move(change)] {
        if (auto self = weak.lock()) {
          self->deliver(change);
        }
      });
    }
  }

  void deliver(const Change& change) {
    assert(kt::RunLoop::isMainThread());
    for (unsigned k = 0; k <= static_cast<unsigned>(FileChangeKind::AccessRevoked); ++k) {
      auto kind = static_cast<FileChangeKind>(k);
      if (!(change.kinds & kindBit(kind))) {
        continue;
      }
      // Looked up for each event: a callback may replace or clear the delegate before the next.
      if (std::shared_ptr<FileWatcherDelegate> delegate = delegate_) {
        delegate->watcherObservedChange(*this, kind, change.path);
      } else {
        announce(kind, change.path);
      }
    }
  }

  void announce(FileChangeKind kind, const std::string& path) {
    auto info = NSMutableDictionary::dictionary();
    info->setObject(PlistValue(path), kFileWatcherPathKey);
    info->setObject(PlistValue(static_cast<std::int64_t>(kind)), kFileWatcherKindKey);
    std::shared_ptr<FileWatcher> self = shared_from_this();
    NSWorkspace::sharedWorkspace().notificationCenter().postNotificationName(
        kFileWatcherChangeNotification, std::move(self), std::move(info));
  }

  const kt::FileDescriptor inotify_;
  // A second inotify instance, waited on by the main run loop: it carries the same watches of
  // file objects, so that the kernel wakes the main thread together with the watcher's thread.
  // None when no instance was left for it; then the hand-over alone wakes the main thread.
  kt::FileDescriptor doorbell_;
  kt::Registration doorbellWatch_;        // main thread only
  std::atomic<bool> handingOver_{false};  // from a wake-up of the thread to its hand-over
  const kt::FileDescriptor wake_;         // written when the watcher goes, or has watches to recheck
  std::atomic<bool> stopping_{false};
  const kt::FileDescriptor mountinfo_;
  // The watcher's thread only.
  std::vector<char> pending_;                 // the start of an event not yet whole
  std::vector<EndedWatch> ended_;             // by the batch just handed over
  std::vector<kt::FileDescriptor> closable_;  // files of watches that earlier batches ended
  kt::FileDescriptor closingTimer_;           // when to close them if no change comes first

  mutable std::mutex mutex_;  // guards paths_, watches_, nameWatches_ and the rechecks
  std::map<std::string, PathEntry> paths_;
  std::map<int, Watch> watches_;
  std::vector<int> recheck_;  // watches whose file may have gone before the kernel watched it
  std::map<int, NameWatch> nameWatches_;
  std::vector<int> nameRecheck_;  // name watches whose path may have changed before they began

  std::shared_ptr<FileWatcherDelegate> delegate_;  // main thread only
  std::thread thread_;
};

}  // namespace

std::shared_ptr<FileWatcher> FileWatcher::create() {
  if (gCreationFailsForTesting) {
    return nullptr;
  }
  kt::FileDescriptor inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) {
    reportLimit(errno);
  }
  // Made after the watcher's own instance. Made before it, the doorbell was seen to be told of an
  // event first, and the watcher's thread, which has the longer way to the delivery, later.
  kt::FileDescriptor doorbell(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  kt::FileDescriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // /proc is needed anyway: watches are bound through /proc/self/fd.
  kt::FileDescriptor mountinfo(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!inotify || !wake || !mountinfo) {
    return nullptr;
  }
  auto watcher = std::make_shared<InotifyFileWatcher>(std::move(inotify), std::move(doorbell),
                                                      std::move(wake), std::move(mountinfo));
  if (!watcher->start()) {
    return nullptr;
  }
  return watcher;
}

void FileWatcher::setCreationFailsForTesting(bool fails) {
  gCreationFailsForTesting = fails;
}
