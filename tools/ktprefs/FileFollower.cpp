#include "FileFollower.h"

#include <cerrno>

#include "Foundation/NSMutableDictionary.h"

// The watcher holds its delegate; the follower holds the watcher and, going first, takes itself
// out as the delegate, so no event reaches it once it is gone.
class FileFollower::Delegate : public FileWatcherDelegate {
 public:
  explicit Delegate(FileFollower& follower) : follower_(follower) {}
  void watcherObservedChange(FileWatcher&, FileChangeKind kind, const std::string&) override {
    // A replacement, like a deletion, is the watched file object losing the path.
    if (kind == FileChangeKind::Deleted) {
      follower_.replaced();
    }
  }

 private:
  FileFollower& follower_;
};

kt::Result<std::unique_ptr<FileFollower>> FileFollower::create(std::string path, Read read, Ended ended) {
  auto watcher = FileWatcher::create();
  if (!watcher) {
    return kt::failure("cannot watch " + path + ": no file watcher could be made", 0);
  }
  std::unique_ptr<FileFollower> follower(
      new FileFollower(std::move(path), std::move(watcher), std::move(read), std::move(ended)));
  if (!follower->readAndWatch()) {
    return kt::failure(follower->path_ + ": no such file", ENOENT);
  }
  follower->watcher_->setDelegate(std::make_shared<Delegate>(*follower));
  return follower;
}

FileFollower::~FileFollower() {
  watcher_->setDelegate(nullptr);
}

bool FileFollower::readAndWatch() {
  auto contents = NSMutableDictionary::dictionaryWithContentsOfFileReportingIdentity(path_);
  if (!contents.file) {
    return false;
  }
  read_(contents.dictionary ? &contents.dictionary->contents() : nullptr);
  // On the very file read: a replacement since the read comes as a deleted event, so none is
  // missed between the read and the watch.
  watcher_->addPath(path_, *contents.file);
  return true;
}

void FileFollower::replaced() {
  // The path stays added after its deleted event until it is removed; only then does adding it
  // watch the new file.
  watcher_->removePath(path_);
  if (!readAndWatch()) {
    ended_();
  }
}
