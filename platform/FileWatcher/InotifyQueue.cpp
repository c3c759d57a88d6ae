/*
 * Turns one inotify descriptor's byte stream into batches. read() appends what the kernel has
 * pending to pending_, takes whole events off its front, merges those for a watched object by
 * watch, keeps those naming a folder entry single, and leaves an incomplete tail for the next
 * call.
 */
#include "InotifyQueue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kt {

namespace {

// inotify_init1 gives EMFILE for both the process's descriptor limit and the user's instances.
bool outOfDescriptors() {
  // One more open tells the two apart: if it fails with EMFILE too, the process itself is out of
  // descriptors and a higher inotify limit would not help.
  FileDescriptor probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return !probe && errno == EMFILE;
}

}  // namespace

std::optional<InotifyQueue> InotifyQueue::create() {
  FileDescriptor fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  return InotifyQueue(std::move(fd));
}

int InotifyQueue::addWatch(const std::string& path, std::uint32_t mask) const {
  return ::inotify_add_watch(fd_.get(), path.c_str(), mask);
}

void InotifyQueue::removeWatch(int wd) const {
  ::inotify_rm_watch(fd_.get(), wd);
}

InotifyQueue::Batch InotifyQueue::read() {
  int available = 0;
  if (::ioctl(fd_.get(), FIONREAD, &available) != 0 || available <= 0) {
    available = 0;
  }
  const std::size_t kept = pending_.size();
  pending_.resize(kept + static_cast<std::size_t>(available));
  const ssize_t got = available > 0 ? ::read(fd_.get(), pending_.data() + kept, pending_.size() - kept) : 0;
  // A failed read gives -1, taken as 0, so the bytes the resize added are cut off again and never
  // parsed as events.
  pending_.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));

  Batch batch;
  std::size_t at = 0;
  while (pending_.size() - at >= sizeof(inotify_event)) {
    inotify_event event;
    std::memcpy(&event, pending_.data() + at, sizeof event);
    // The header is 16 bytes, so an event with len 16 takes 32; of 40 bytes pending, 8 then stay
    // for the next read.
    const std::size_t size = sizeof(inotify_event) + event.len;
    if (pending_.size() - at < size) {
      break;  // the rest of this event comes with the next read
    }
    at += size;
    // Tested first: an overflow event carries wd -1 and belongs to no watch.
    if (event.mask & IN_Q_OVERFLOW) {
      batch.overflowed = true;
    } else if (event.len > 0) {
      // NULs pad the name up to len, hence strnlen.
      const char* name = pending_.data() + at - event.len;
      batch.names.push_back({event.wd, std::string(name, ::strnlen(name, event.len)), event.mask});
    } else {
      const int wd = event.wd;
      auto heard = std::find_if(batch.files.begin(), batch.files.end(),
                                [wd](const FileEvents& e) { return e.wd == wd; });
      if (heard == batch.files.end()) {
        batch.files.push_back({wd, event.mask});
      } else {
        heard->mask |= event.mask;
      }
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return batch;
}

void InotifyQueue::reportLimit(int error) {
  static std::atomic<bool> watchesReported{false};
  static std::atomic<bool> instancesReported{false};
  // exchange comes last, so a flag is set only when its message is printed: an EMFILE from the
  // descriptor limit does not use up the instance message.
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

}  // namespace kt
