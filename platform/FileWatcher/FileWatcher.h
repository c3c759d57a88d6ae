#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

class FileWatcher;

// Receives a watcher's events, on the main thread, one call per kind of each change.
class FileWatcherDelegate {
 public:
  virtual ~FileWatcherDelegate() = default;
  virtual void watcherObservedChange(FileWatcher& watcher, FileChangeKind kind, const std::string& path) = 0;
};

// Watches file objects: adding a path watches the file that stands at the path at that moment,
// not the name. (Interface only; the watcher's own header comment states the full contract.)
class FileWatcher {
 public:
  // An empty watcher, or null when the platform cannot provide one.
  static std::shared_ptr<FileWatcher> create();
  virtual ~FileWatcher() = default;

  virtual void addPath(const std::string& path, FileChangeKinds kinds = kAllFileChangeKinds) = 0;
  virtual void removePath(const std::string& path) = 0;
  // Held by an owning reference and looked up at each delivery.
  virtual void setDelegate(std::shared_ptr<FileWatcherDelegate> delegate) = 0;
  virtual std::shared_ptr<FileWatcherDelegate> delegate() const = 0;
};
