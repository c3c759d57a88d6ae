#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/FileDescriptor.h"

namespace kt {

// One inotify instance and what its reader has kept of an event not yet whole. Reads take
// everything pending at once (FIONREAD), so one read is one batch.
class InotifyQueue {
 public:
  // Events for the watched object itself, merged by watch: one entry per watch in the batch, in
  // the order each was first heard.
  struct FileEvents {
    int wd;
    std::uint32_t mask;
  };
  // Events naming an entry of a watched folder, one each, in order.
  struct NameEvent {
    int wd;
    std::string name;
    std::uint32_t mask;
  };
  struct Batch {
    std::vector<FileEvents> files;
    std::vector<NameEvent> names;
    bool overflowed = false;  // IN_Q_OVERFLOW: events were dropped, so statuses must be compared
  };

  // A non-blocking instance; none when inotify_init1 fails (errno says why).
  static std::optional<InotifyQueue> create();

  // For poll(2): readable while events are pending.
  int descriptor() const { return fd_.get(); }

  // The watch descriptor, or -1 with errno set (inotify_add_watch(2)).
  int addWatch(const std::string& path, std::uint32_t mask) const;
  // Queues the watch's IN_IGNORED. A watch already gone: nothing happens.
  void removeWatch(int wd) const;

  // Everything pending, as one batch; empty when nothing is. The watcher's thread only.
  Batch read();

  // Says once per process which limit an add (ENOSPC) or a create (EMFILE) ran into, naming the
  // setting to raise, since only the user can (inotify(7)). Other errors: nothing.
  static void reportLimit(int error);

 private:
  explicit InotifyQueue(FileDescriptor fd) : fd_(std::move(fd)) {}

  FileDescriptor fd_;
  std::vector<char> pending_;  // the start of an event not yet whole
};

}  // namespace kt
