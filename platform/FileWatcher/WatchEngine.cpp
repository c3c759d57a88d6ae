#include "WatchEngine.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/inotify.h>

#include "Foundation/NSString.h"

namespace kt {

namespace {

// The same mask for every watch of a file: two paths naming one file share the kernel's watch, so
// the paths' own kinds are applied afterwards. IN_UNMOUNT, IN_IGNORED and IN_Q_OVERFLOW come
// anyway.
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

constexpr FileChangeKinds kEndingKinds =
    kindBit(FileChangeKind::Deleted) | kindBit(FileChangeKind::AccessRevoked);

}  // namespace

WatchEngine::Look WatchEngine::add(const std::string& path, FileChangeKinds kinds) {
  std::lock_guard lock(mutex_);
  if (paths_.count(path)) {
    return Look::NotNeeded;
  }
  FileDescriptor file(::open(path.c_str(), O_PATH | O_CLOEXEC));
  std::optional<FileStatus> status = file ? statusOf(file.get()) : std::nullopt;
  if (!status) {
    return Look::NotNeeded;
  }
  return addHeld(path, kinds, std::move(file), *status, identityAt(path) == status->identity);
}

WatchEngine::Look WatchEngine::add(const std::string& path, const SeenFile& seen, FileChangeKinds kinds) {
  std::lock_guard lock(mutex_);
  if (paths_.count(path)) {
    return Look::NotNeeded;
  }
  // A descriptor of our own for the caller's file: no second look-up of the path, and nothing the
  // caller does with its descriptor later can end the watch.
  FileDescriptor file(::fcntl(seen.descriptor(), F_DUPFD_CLOEXEC, 0));
  if (!file) {
    InotifyQueue::reportLimit(errno);
    return Look::NotNeeded;
  }
  // The caller found the file at the path. Should another one have taken the path since, the
  // file's link count has moved, and the look after the watch reports it.
  return addHeld(path, kinds, std::move(file), FileStatus::from(seen.status()), true);
}

void WatchEngine::remove(const std::string& path) {
  std::optional<int> unwatched;
  FileDescriptor file;  // closed after the lock is given back
  {
    std::lock_guard lock(mutex_);
    auto entry = paths_.find(path);
    if (entry == paths_.end()) {
      return;
    }
    const std::optional<int> wd = entry->second.wd;
    const bool throughFolder = entry->second.throughFolder;
    paths_.erase(entry);
    if (wd && throughFolder) {
      // Unless the folder is also watched as a file object, whose watch shares this number.
      if (names_.remove(*wd, path) && !watches_.count(*wd)) {
        unwatched = wd;
      }
    } else if (auto watch = wd ? watches_.find(*wd) : watches_.end(); watch != watches_.end()) {
      std::erase(watch->second.paths, path);
      if (watch->second.paths.empty()) {
        file = std::move(watch->second.file);
        watches_.erase(watch);
        unwatched = wd;
      }
    }
  }
  // Its IN_IGNORED finds no watch; the number cannot come back meanwhile, as the kernel hands
  // them out cyclically.
  if (unwatched) {
    queue_.removeWatch(*unwatched);
  }
}

bool WatchEngine::watches(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto entry = paths_.find(path);
  return entry != paths_.end() && entry->second.wd.has_value();
}

WatchEngine::Look WatchEngine::addHeld(const std::string& path, FileChangeKinds kinds, FileDescriptor file,
                                       const FileStatus& status, bool named) {
  // A folder's removal is never reported on its own watch while it is held (rmdir sends no
  // IN_ATTRIB), and a file we may not read cannot be watched at all: for both, the name in the
  // parent folder is watched instead, so that whatever takes the path's place is seen.
  if (S_ISDIR(status.mode)) {
    return addThroughFolder(path, kinds, status);
  }
  // Through the descriptor, not the name: should the path be replaced meanwhile, the watch still
  // lands on the file held, so the watch and the status read from the descriptor agree.
  const int wd = addWatch("/proc/self/fd/" + std::to_string(file.get()), kFileMask);
  if (wd < 0) {
    if (errno == EACCES) {
      return addThroughFolder(path, kinds, status);
    }
    InotifyQueue::reportLimit(errno);  // the path goes unwatched
    return Look::NotNeeded;
  }
  Look look = Look::NotNeeded;
  auto [watch, isNew] = watches_.try_emplace(wd);
  if (isNew) {
    // The file may have changed, or been replaced, since its status was taken and before the
    // kernel watched it: then the kernel never reports it. The thread compares the status again
    // and reports what it finds, as it would have heard it.
    std::optional<WatchedStatus> now = watchedStatusOf(file.get());
    if (!now || mayHaveChanged(status, now->status)) {
      recheck_.push_back(wd);
      look = Look::Needed;
    }
    watch->second.mountId = now ? now->mountId : 0;
    watch->second.last = status;
    watch->second.file = std::move(file);
  }
  // Otherwise another path names this file: its watch and descriptor serve both.
  watch->second.paths.push_back(path);
  paths_.emplace(path, PathEntry{kinds, wd, named});
  return look;
}

WatchEngine::Look WatchEngine::addThroughFolder(const std::string& path, FileChangeKinds kinds,
                                                const FileStatus& status) {
  const int wd = addWatch(folderOfPath(path), NameWatches::kMask);
  if (wd < 0) {
    InotifyQueue::reportLimit(errno);
    return Look::NotNeeded;
  }
  names_.add(wd, path, S_ISDIR(status.mode), status.identity);
  paths_.emplace(path, PathEntry{kinds, wd, true, true});
  // Replaced between the open and the watch: looked at again on the watcher's thread.
  if (identityAt(path) != status.identity) {
    nameRecheck_.push_back(wd);
    return Look::Needed;
  }
  return Look::NotNeeded;
}

int WatchEngine::addWatch(const std::string& path, std::uint32_t mask) {
  int wd = queue_.addWatch(path, mask);
  if (wd >= 0 && ending_.erase(wd)) {
    // The kernel still had the watch that a change ended (the file has another name, say), and
    // the watcher's thread is about to remove it: removed here first, so that the new watch gets
    // a number of its own, which that removal cannot touch.
    queue_.removeWatch(wd);
    wd = queue_.addWatch(path, mask);
  }
  return wd;
}

std::vector<FileChange> WatchEngine::heard() {
  InotifyQueue::Batch batch = queue_.read();
  std::vector<FileChange> changes;
  std::lock_guard lock(mutex_);
  if (batch.overflowed) {
    // Events were dropped: every watch is looked at again, not only those heard from.
    for (const auto& [wd, watch] : watches_) {
      if (std::none_of(batch.files.begin(), batch.files.end(),
                       [wd = wd](const auto& e) { return e.wd == wd; })) {
        batch.files.push_back({wd, 0});
      }
    }
  }
  for (const auto& [wd, mask] : batch.files) {
    collect(wd, mask, batch.overflowed, changes);  // events of removed watches find none
  }
  for (const auto& [wd, name, mask] : batch.names) {
    collectNames(wd, names_.endedBy(wd, name, mask), changes);
  }
  if (batch.overflowed) {
    for (int wd : names_.folders()) {
      collectNames(wd, names_.endedOnLook(wd), changes);
    }
  }
  return changes;
}

std::vector<FileChange> WatchEngine::looked() {
  std::vector<FileChange> changes;
  std::lock_guard lock(mutex_);
  for (int wd : std::exchange(recheck_, {})) {
    collect(wd, 0, true, changes);
  }
  for (int wd : std::exchange(nameRecheck_, {})) {
    collectNames(wd, names_.endedOnLook(wd), changes);
  }
  return changes;
}

bool WatchEngine::openMounts() {
  mounts_ = MountTable::open();
  return mounts_.has_value();
}

std::vector<FileChange> WatchEngine::unmounted() {
  std::vector<FileChange> changes;
  {
    std::lock_guard lock(mutex_);
    if (!mounts_ || watches_.empty()) {
      return changes;
    }
  }
  // Read outside the lock: a watch added meanwhile came after the table was opened, and a detach
  // of its mount from now on shows as a change of the table.
  const std::set<std::uint64_t> mounted = mounts_->mounted();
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

void WatchEngine::letEndedGo() {
  if (ended_.empty()) {
    return;
  }
  std::vector<Ended> ended = std::exchange(ended_, {});
  // Each removal queues an IN_IGNORED, which finds no watch.
  for (const Ended& e : ended) {
    if (e.inKernel) {
      queue_.removeWatch(e.wd);
    }
  }
  {
    std::lock_guard lock(mutex_);
    for (const Ended& e : ended) {
      ending_.erase(e.wd);
    }
  }
  // The files close as `ended` goes, outside the lock.
}

void WatchEngine::collect(int wd, std::uint32_t events, bool overflowed, std::vector<FileChange>& changes) {
  auto found = watches_.find(wd);
  if (found == watches_.end()) {
    return;
  }
  Watch& watch = found->second;
  const FileStatus before = watch.last;
  const FileStatus after = statusOf(watch.file.get()).value_or(before);
  watch.last = after;
  if (overflowed) {
    events |= eventsShownBy(before, after);
  }
  FileChangeKinds kinds = kindsOf(events, before, after);
  const bool kernelDropped = events & IN_IGNORED;
  if (kernelDropped && !(kinds & kEndingKinds)) {
    // The kernel ended the watch without saying why: nothing more can be seen of the file.
    kinds |= kindBit(FileChangeKind::AccessRevoked);
  }

  // A copy: a path that ends leaves watch.paths, and the last one the watch itself.
  for (const std::string& path : std::vector<std::string>(watch.paths)) {
    PathEntry& entry = paths_.at(path);
    // A file with no name left cannot be the one the path names.
    const bool named = after.links > 0 && identityAt(path) == after.identity;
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
      changes.push_back(FileChange{path, static_cast<FileChangeKinds>(pathKinds & entry.kinds)});
    }
    if (!(pathKinds & kEndingKinds)) {
      continue;
    }
    entry.wd.reset();
    auto standing = watches_.find(wd);
    std::erase(standing->second.paths, path);
    if (standing->second.paths.empty()) {
      end(Ended{wd, !kernelDropped, std::move(standing->second.file)});
      watches_.erase(standing);
    }
  }
}

void WatchEngine::collectNames(int wd, const std::vector<std::string>& ended,
                               std::vector<FileChange>& changes) {
  for (const std::string& path : ended) {
    PathEntry& entry = paths_.at(path);
    if (entry.kinds & kindBit(FileChangeKind::Deleted)) {
      changes.push_back(FileChange{path, kindBit(FileChangeKind::Deleted)});
    }
    entry.wd.reset();
    if (names_.remove(wd, path) && !watches_.count(wd)) {
      end(Ended{wd, true, {}});
    }
  }
}

void WatchEngine::end(Ended ended) {
  if (ended.inKernel) {
    ending_.insert(ended.wd);
  }
  ended_.push_back(std::move(ended));
}

}  // namespace kt
