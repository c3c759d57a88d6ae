#include "InstallationWatch.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "FileWatcher/FileWatcher.h"
#include "Foundation/NSFileManager.h"

// The watcher holds its delegate: this one only points back, and is told when the watch goes.
class InstallationWatch::Delegate : public FileWatcherDelegate {
 public:
  explicit Delegate(InstallationWatch* watch) : watch_(watch) {}
  void forget() { watch_ = nullptr; }
  void watcherObservedChange(FileWatcher&, FileChangeKind kind, const std::string& path) override {
    if (watch_ && kind == FileChangeKind::Deleted) {
      watch_->changed(path);
    }
  }

 private:
  InstallationWatch* watch_;
};

namespace {

// The program's own file by the name it was started from, links resolved; "" once it is gone.
std::string ownProgram() {
  std::error_code failed;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
  return failed ? std::string() : program.string();
}

}  // namespace

InstallationWatch::InstallationWatch(std::string panePath, char** argv, std::function<void()> leave)
    : program_(ownProgram()),
      paneInfo_(std::move(panePath) + "/Contents/Info.plist"),
      argv_(argv),
      leave_(std::move(leave)),
      watcher_(FileWatcher::create()),
      delegate_(std::make_shared<Delegate>(this)) {
  if (!watcher_ || program_.empty()) {
    return;
  }
  // Replacing or removing either shows as its deletion, the one kind that matters here; the
  // watcher tells it from the link count, so it watches attributes too.
  watcher_->addPath(program_);
  watcher_->addPath(paneInfo_);
  watcher_->setDelegate(delegate_);
}

InstallationWatch::~InstallationWatch() {
  delegate_->forget();
}

void InstallationWatch::changed(const std::string& path) {
  const bool standsAgain = NSFileManager::defaultManager().fileExistsAtPath(path);
  if (path == program_ && standsAgain) {
    // An upgrade put a new program in place: it takes over, with the same arguments.
    ::execv(program_.c_str(), argv_);
    std::fprintf(stderr, "morvanta-status: cannot start the upgraded %s: %s\n", program_.c_str(),
                 std::strerror(errno));
    leave_();
    return;
  }
  if (standsAgain) {
    // The pane was replaced by a newer one of the same package: follow that one.
    watcher_->removePath(path);
    watcher_->addPath(path);
    return;
  }
  std::fprintf(stderr, "morvanta-status: %s is gone with its package; leaving\n", path.c_str());
  leave_();
}
