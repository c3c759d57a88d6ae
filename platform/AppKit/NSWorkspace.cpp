#include "NSWorkspace.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/stat.h>

#include "Foundation/ChildProcess.h"
#include "Foundation/NSBundle.h"
#include "Foundation/NSFileManager.h"

namespace {

// What to run for path: the executable an application bundle names, or path itself.
std::optional<std::string> executableFor(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    return path;
  }
  auto bundle = NSBundle::bundleWithPath(path);
  return bundle ? (*bundle)->executablePath() : std::nullopt;
}

}  // namespace

class NSWorkspace::Listeners final : public kt::Registrar {
 public:
  std::uint64_t add(FileSystemChangeListener listener) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextId_++;
    entries_.emplace_back(id, std::move(listener));
    return id;
  }

  void unregister(std::uint64_t id) override {
    // Destroyed outside the lock: what the listener captured may end other listeners.
    FileSystemChangeListener removed;
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const auto& e) { return e.first == id; });
    if (it != entries_.end()) {
      removed = std::move(it->second);
      entries_.erase(it);
    }
  }

  bool isRegistered(std::uint64_t id) const override {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [id](const auto& e) { return e.first == id; });
  }

  std::vector<FileSystemChangeListener> snapshot() const {
    std::vector<FileSystemChangeListener> listeners;
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      listeners.push_back(entry.second);
    }
    return listeners;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, FileSystemChangeListener>> entries_;
  std::uint64_t nextId_ = 1;
};

NSWorkspace::NSWorkspace() : listeners_(std::make_shared<Listeners>()) {}

NSWorkspace& NSWorkspace::sharedWorkspace() {
  static NSWorkspace* workspace = new NSWorkspace();
  return *workspace;
}

bool NSWorkspace::launchApplication(const std::string& path) {
  auto executable = executableFor(kt::underSystemRoot(path));
  if (!executable) {
    return false;
  }

  // The application is nobody's child in spirit: a session of its own (no terminal, no signals
  // meant for the host's process group) and the root as its working folder, as a desktop launch
  // gives it. ChildProcess also starts it with clean streams, descriptors and signals (the run
  // loop blocks SIGINT/SIGTERM in the host), and has the run loop reap it, so no zombie is left.
  kt::ChildProcess application;
  application.argv = {*executable};
  application.environment = kt::currentEnvironment();
  // Built rather than assigned from a literal: g++ 12 at -O2 reports a false -Wrestrict there.
  application.workingDirectory = std::string(1, '/');
  application.session = kt::ChildProcess::Session::New;
  return application.start(nullptr).has_value();
}

void NSWorkspace::noteFileSystemChanged(const std::string& path) {
  for (auto& listener : listeners_->snapshot()) {
    listener(path);
  }
}

kt::Registration NSWorkspace::addFileSystemChangeListener(FileSystemChangeListener listener) {
  const std::uint64_t id = listeners_->add(std::move(listener));
  return kt::Registration(listeners_, id);
}
