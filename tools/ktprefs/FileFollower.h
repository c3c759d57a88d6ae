#pragma once

#include <functional>
#include <memory>
#include <string>

#include "FileWatcher/FileWatcher.h"
#include "Foundation/PlistValue.h"
#include "Foundation/Result.h"

// Follows any property-list file the way the preferences store follows a brand's: reads it, and
// reads it again each time another file takes its path (an atomic save), handing over what each
// read gave. Unlike the store it never writes, so a missing file is not made; and, as with the
// store, a file rewritten in place is not read again until it is replaced.
//
// Main thread only; the callbacks run from the main run loop, never after the follower is gone.
class FileFollower {
 public:
  // The dictionary a read gave, or null while the file does not read as one.
  using Read = std::function<void(const PlistDictionary*)>;
  // Once, when the file was deleted and nothing stood at the path when that was handled.
  using Ended = std::function<void()>;

  // Reads the file at path, hands the result to `read` (inside this call) and starts watching the
  // very file read. Fails with ENOENT when nothing stands at the path, and when no watcher can
  // be made.
  static kt::Result<std::unique_ptr<FileFollower>> create(std::string path, Read read, Ended ended);
  ~FileFollower();

  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

 private:
  class Delegate;

  FileFollower(std::string path, std::shared_ptr<FileWatcher> watcher, Read read, Ended ended)
      : path_(std::move(path)),
        watcher_(std::move(watcher)),
        read_(std::move(read)),
        ended_(std::move(ended)) {}

  // Reads the file and watches what was read; false when nothing stands at the path.
  bool readAndWatch();
  void replaced();

  std::string path_;
  std::shared_ptr<FileWatcher> watcher_;
  Read read_;
  Ended ended_;
};
