#include "FileWatcher.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "AppKit/NSWorkspace.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/NSMutableDictionary.h"
#include "Foundation/RunLoop.h"
#include "WatchEngine.h"

namespace {

std::atomic<bool> gCreationFailsForTesting{false};

using kt::FileChange;

class InotifyFileWatcher final : public FileWatcher, public std::enable_shared_from_this<InotifyFileWatcher> {
 public:
  InotifyFileWatcher(kt::InotifyQueue queue, kt::FileDescriptor wake)
      : engine_(std::move(queue)), wake_(std::move(wake)) {}

  // Runs where the last owner lets go (often the main thread, inside a delivery), never on the
  // watcher's own thread: that thread holds no owning reference, so joining it is safe here.
  ~InotifyFileWatcher() override {
    stopping_.store(true);
    wakeThread();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  bool start() {
    // Every signal stays blocked in the new thread from its first instruction, so SIGINT and
    // SIGTERM go to the run loop's signalfd and never interrupt the watcher.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
  }

  void addPath(const std::string& path, FileChangeKinds kinds) override {
    lookIfNeeded(engine_.add(path, kinds));
  }

  void addPath(const std::string& path, const SeenFile& seen, FileChangeKinds kinds) override {
    lookIfNeeded(engine_.add(path, seen, kinds));
  }

  void removePath(const std::string& path) override { engine_.remove(path); }

  bool watches(const std::string& path) const override { return engine_.watches(path); }

  void setDelegate(std::shared_ptr<FileWatcherDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  std::shared_ptr<FileWatcherDelegate> delegate() const override { return delegate_; }

 private:
  void lookIfNeeded(kt::WatchEngine::Look look) {
    if (look == kt::WatchEngine::Look::Needed) {
      wakeThread();
    }
  }

  void wakeThread() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  // The watcher's thread: asleep until the kernel, the mount table or the main thread has news.
  void run() {
    if (!engine_.openMounts()) {
      std::fprintf(stderr, "file watcher: /proc/self/mountinfo: %s; unmounts are not reported\n",
                   std::strerror(errno));
    }
    pollfd fds[] = {{engine_.queueDescriptor(), POLLIN, 0},
                    {wake_.get(), POLLIN, 0},
                    {engine_.mountsDescriptor(), POLLPRI, 0}};
    // A mount detached before the table was opened is no change of the table.
    if (std::vector<FileChange> revoked = engine_.unmounted(); !revoked.empty()) {
      handOver(std::move(revoked));
      engine_.letEndedGo();
    }
    for (;;) {
      if (::poll(fds, std::size(fds), -1) < 0) {
        if (errno == EINTR || errno == ENOMEM) {
          continue;
        }
        std::fprintf(stderr, "file watcher: poll: %s; no more changes are reported\n", std::strerror(errno));
        return;
      }
      std::vector<FileChange> changes;
      if (fds[1].revents) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
        if (stopping_.load()) {
          return;
        }
        changes = engine_.looked();
      }
      if (fds[0].revents & POLLIN) {
        std::vector<FileChange> heard = engine_.heard();
        changes.insert(changes.end(), std::make_move_iterator(heard.begin()),
                       std::make_move_iterator(heard.end()));
      }
      if (fds[2].revents & (POLLPRI | POLLERR)) {
        std::vector<FileChange> revoked = engine_.unmounted();
        changes.insert(changes.end(), std::make_move_iterator(revoked.begin()),
                       std::make_move_iterator(revoked.end()));
      }
      if (!changes.empty()) {
        handOver(std::move(changes));
      }
      // The removals queue IN_IGNORED events, which the next poll finds at once: no sleep between.
      engine_.letEndedGo();
    }
  }

  // Tells the desktop of each change from this thread, then posts it to the main thread. Bound to
  // a weak reference: a watcher destroyed meanwhile delivers nothing.
  void handOver(std::vector<FileChange> changes) {
    for (FileChange& change : changes) {
      NSWorkspace::sharedWorkspace().noteFileSystemChanged(change.path);
      kt::RunLoop::main().post([weak = weak_from_this(), change = std::move(change)] {
        if (auto self = weak.lock()) {
          self->deliver(change);
        }
      });
    }
  }

  void deliver(const FileChange& change) {
    assert(kt::RunLoop::isMainThread());
    for (unsigned k = 0; k <= static_cast<unsigned>(FileChangeKind::AccessRevoked); ++k) {
      auto kind = static_cast<FileChangeKind>(k);
      if (!(change.kinds & kindBit(kind))) {
        continue;
      }
      // Looked up for each event: a callback may replace or clear the delegate before the next.
      if (std::shared_ptr<FileWatcherDelegate> delegate = delegate_) {
        delegate->watcherObservedChange(*this, kind, change.path);
      } else {
        announce(kind, change.path);
      }
    }
  }

  void announce(FileChangeKind kind, const std::string& path) {
    auto info = NSMutableDictionary::dictionary();
    info->setObject(PlistValue(path), kFileWatcherPathKey);
    info->setObject(PlistValue(static_cast<std::int64_t>(kind)), kFileWatcherKindKey);
    std::shared_ptr<FileWatcher> self = shared_from_this();
    NSWorkspace::sharedWorkspace().notificationCenter().postNotificationName(
        kFileWatcherChangeNotification, std::move(self), std::move(info));
  }

  kt::WatchEngine engine_;
  const kt::FileDescriptor wake_;  // written when the watcher goes, or has new watches to look at
  std::atomic<bool> stopping_{false};
  std::shared_ptr<FileWatcherDelegate> delegate_;  // main thread only
  std::thread thread_;
};

}  // namespace

std::shared_ptr<FileWatcher> FileWatcher::create() {
  if (gCreationFailsForTesting) {
    return nullptr;
  }
  std::optional<kt::InotifyQueue> queue = kt::InotifyQueue::create();
  if (!queue) {
    kt::InotifyQueue::reportLimit(errno);
  }
  kt::FileDescriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // Watches are bound through /proc/self/fd. The mount table, also in /proc, is opened by the
  // watcher's thread.
  if (!queue || !wake || ::access("/proc/self/fd", X_OK) != 0) {
    return nullptr;
  }
  auto watcher = std::make_shared<InotifyFileWatcher>(std::move(*queue), std::move(wake));
  if (!watcher->start()) {
    return nullptr;
  }
  return watcher;
}

void FileWatcher::setCreationFailsForTesting(bool fails) {
  gCreationFailsForTesting = fails;
}
