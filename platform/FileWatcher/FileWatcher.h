#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Foundation/SeenFile.h"

// The kinds of change a watcher reports, in the order it reports them when one change carries
// several.
enum class FileChangeKind : std::uint8_t {
  Renamed,
  WrittenTo,
  Deleted,
  AttributesChanged,
  SizeIncreased,
  LinkCountChanged,
  AccessRevoked,
};

// A set of kinds, as bits (1 << kind).
using FileChangeKinds = std::uint8_t;
inline constexpr FileChangeKinds kAllFileChangeKinds = 0x7f;
constexpr FileChangeKinds kindBit(FileChangeKind kind) {
  return static_cast<FileChangeKinds>(1u << static_cast<unsigned>(kind));
}

// Posted on NSWorkspace::sharedWorkspace().notificationCenter(), on the main thread, for each
// event delivered while the watcher has no delegate; never while it has one. Its object is the
// watcher (the FileWatcher* it was created as); its user information holds
//   kFileWatcherPathKey: string, the path exactly as it was added;
//   kFileWatcherKindKey: integer, the FileChangeKind's value (0 renamed ... 6 access revoked).
inline constexpr const char* kFileWatcherChangeNotification = "FileWatcherChangeNotification";
inline constexpr const char* kFileWatcherPathKey = "path";
inline constexpr const char* kFileWatcherKindKey = "kind";

class FileWatcher;

// Receives a watcher's events, on the main thread, one call per kind of each change.
class FileWatcherDelegate {
 public:
  virtual ~FileWatcherDelegate() = default;
  virtual void watcherObservedChange(FileWatcher& watcher, FileChangeKind kind, const std::string& path) = 0;
};

// Watches file objects, not names: adding a path watches the file that stands at the path at
// that moment, and the watch stays on that file whatever later happens to the name.
//
// - A file moved away is reported renamed and followed on, its events still carrying the path it
//   was added under.
// - A file replaced by another one renamed onto its path (an atomic save), unlinked, or renamed
//   over while it had other names is reported deleted as it loses the path, not when its last
//   holder closes it, so even while another process holds it open. After deleted or access
//   revoked nothing more is reported for that path, but the path stays added until removePath():
//   adding it again before that does nothing. The watcher lets go of such a file on its own
//   thread, once it has handed over the change that ended it.
// - A file whose filesystem is unmounted (lazily: the watcher holds each watched file, so a plain
//   unmount is refused as busy) is reported access revoked and let go, so the unmount completes.
// - One change is what the watcher took from the kernel in one read for one file. It becomes one
//   event per kind it carries, in FileChangeKind's order. The kernel merges repeated identical
//   events, so three quick writes may come as one written-to event.
// - When the kernel's event queue overflows, each watched file's status is compared with what was
//   last seen and the differences are reported. A change that left no trace in the status (a
//   write of the same size within one clock tick, say) is then missed.
//
// Threads: create, addPath, removePath, setDelegate and delegate on the main thread only. The
// watcher waits on a thread of its own, which tells the desktop workspace
// (NSWorkspace::noteFileSystemChanged) once per change and then posts the change to the main run
// loop; the events are delivered there later, in the order the changes were seen, never from
// inside addPath, removePath or setDelegate, so the delegate may add and remove paths, replace
// itself, or drop the watcher from its callback. Events posted before the watcher is destroyed
// are not delivered. Its thread blocks all signals, so SIGINT and SIGTERM reach the run loop.
// The main thread learns of a change only from what is posted to it.
class FileWatcher {
 public:
  // An empty watcher (no path, no delegate), or null when the platform cannot provide one (no
  // inotify instance left, or no /proc to bind watches to the files held).
  static std::shared_ptr<FileWatcher> create();

  // Makes create() give null from now on while set, for tests of what a caller does without a
  // watcher. Any thread; process-wide.
  static void setCreationFailsForTesting(bool fails);

  virtual ~FileWatcher() = default;

  // Watches the file at path for the named kinds. A path already added: nothing happens. Nothing
  // at path (or a dangling link): nothing is watched and nothing is tried again later. Two paths
  // naming one file share one kernel watch.
  //
  // A folder at path, or a file this process may not read (inotify refuses to watch it), is
  // watched through its name in the parent folder instead: such a path reports deleted, and
  // nothing else, once another object takes the name, or once a file (not a folder: its removal
  // must come before anything can take its place) leaves it.
  //
  // Running out of inotify watches (or, at create, of instances) is said once per process on
  // standard error, naming the setting to raise.
  virtual void addPath(const std::string& path, FileChangeKinds kinds = kAllFileChangeKinds) = 0;
  // The same for a file the caller found at path and holds as `seen`, such as the one it has
  // just read: the watch goes on that very file without a second look-up of the path, and starts
  // from the status seen. A change since then, the file's replacement at the path included, is
  // reported as though it had been heard, so a caller that read the file misses nothing between
  // its read and the watch. The watcher holds the file by a descriptor of its own.
  virtual void addPath(const std::string& path, const SeenFile& seen,
                       FileChangeKinds kinds = kAllFileChangeKinds) = 0;
  // Whether path is added and its watch still stands (it has not reported deleted or access
  // revoked, and adding it did watch something).
  virtual bool watches(const std::string& path) const = 0;
  // Stops watching under path and lets the file go; a path never added: nothing happens. Events
  // already posted to the main thread are still delivered.
  virtual void removePath(const std::string& path) = 0;
  // Held by an owning reference and looked up at each delivery.
  virtual void setDelegate(std::shared_ptr<FileWatcherDelegate> delegate) = 0;
  virtual std::shared_ptr<FileWatcherDelegate> delegate() const = 0;
};
