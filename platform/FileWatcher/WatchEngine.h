#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FileStatus.h"
#include "FileWatcher.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/SeenFile.h"
#include "InotifyQueue.h"
#include "MountTable.h"
#include "NameWatches.h"

namespace kt {

// A path and the kinds one change to it carried, as the watcher hands them over.
struct FileChange {
  std::string path;
  FileChangeKinds kinds;
};

// The watcher without its thread: the paths added, the files held and their kernel watches, and
// the turning of what the kernel says into changes per path (FileWatcher.h states the rules).
//
// Threads: add, remove and watches on the main thread, the rest on the watcher's thread; one
// mutex guards what both touch. Only the main thread adds kernel watches, so it may remove its
// own without the lock; the watches that changes ended are removed by the watcher's thread, also
// without it (letEndedGo).
class WatchEngine {
 public:
  explicit WatchEngine(InotifyQueue queue) : queue_(std::move(queue)) {}

  // Whether a new watch's file may have changed before the kernel watched it, so that the
  // watcher's thread must look at it again (looked()).
  enum class Look { NotNeeded, Needed };
  [[nodiscard]] Look add(const std::string& path, FileChangeKinds kinds);
  [[nodiscard]] Look add(const std::string& path, const SeenFile& seen, FileChangeKinds kinds);
  void remove(const std::string& path);
  bool watches(const std::string& path) const;

  // Opens the mount table, on the watcher's thread before its first wait: nothing needs it
  // sooner, and the open was one of the costlier steps of binding a watcher. False without it.
  bool openMounts();

  // For poll(2) on the watcher's thread: the kernel's events, and the mount table's changes (-1,
  // which poll passes over, without a table).
  int queueDescriptor() const { return queue_.descriptor(); }
  int mountsDescriptor() const { return mounts_ ? mounts_->descriptor() : -1; }

  // The changes in everything the kernel has queued.
  std::vector<FileChange> heard();
  // The changes that the files of new watches show since they were found (Look::Needed).
  std::vector<FileChange> looked();
  // Access revoked for the files whose mount has been detached; they are let go with the others
  // that changes ended, so that the unmount can finish. Asked once right after openMounts, for
  // the mounts detached before it, then at each change of the table.
  std::vector<FileChange> unmounted();
  // Removes the kernel watches of the files that the changes since the last call ended, and
  // closes the files. Once those changes are handed over: removing a watch and the last close of
  // a replaced file take longer than telling of the change.
  void letEndedGo();

 private:
  struct PathEntry {
    FileChangeKinds kinds;
    // The watch this path is on; none once it reported deleted or access revoked.
    std::optional<int> wd;
    // Whether the path named the watched file at the last look, to tell a rename onto the path
    // (the file lost this name) from the file being moved away.
    bool named;
    bool throughFolder = false;  // on a NameWatches folder rather than the file object
  };

  struct Watch {
    // O_PATH: needs no read permission, makes no open or close events, and lets fstat see the
    // file after its last name is gone.
    FileDescriptor file;
    FileStatus last;
    std::uint64_t mountId = 0;
    std::vector<std::string> paths;  // the paths still on this watch, in the order added
  };

  // A watch that a change ended, let go once the change is handed over.
  struct Ended {
    int wd;
    bool inKernel;  // false when the kernel ended it itself (IN_IGNORED came with the change)
    FileDescriptor file;
  };

  // mutex_ held, for all below.
  Look addHeld(const std::string& path, FileChangeKinds kinds, FileDescriptor file, const FileStatus& status,
               bool named);
  Look addThroughFolder(const std::string& path, FileChangeKinds kinds, const FileStatus& status);
  int addWatch(const std::string& path, std::uint32_t mask);
  void collect(int wd, std::uint32_t events, bool overflowed, std::vector<FileChange>& changes);
  void collectNames(int wd, const std::vector<std::string>& ended, std::vector<FileChange>& changes);
  void end(Ended ended);

  InotifyQueue queue_;
  std::optional<MountTable> mounts_;  // the watcher's thread only
  std::vector<Ended> ended_;          // the watcher's thread only

  mutable std::mutex mutex_;
  std::map<std::string, PathEntry> paths_;
  std::map<int, Watch> watches_;
  NameWatches names_;
  std::vector<int> recheck_;      // watches whose file may have changed before the kernel watched it
  std::vector<int> nameRecheck_;  // name watches whose path may have changed before they began
  std::set<int> ending_;          // kernel watches in ended_, not yet removed
};

}  // namespace kt
