#include "RunLoop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileDescriptor.h"

namespace kt {

namespace {

int openPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A thread that was running before the signals were routed does not block them, and the kernel
// hands a process-directed signal to any thread that does not: with the default action that
// ends the process. Such a thread passes the signal on to the main thread, which blocks it, so
// it waits for the signalfd like any other.
void forwardToMainThread(int signalNumber) {
  int savedErrno = errno;
  ::syscall(SYS_tgkill, ::getpid(), ::getpid(), signalNumber);
  errno = savedErrno;
}

}  // namespace

class RunLoop::Impl final : public Registrar {
 public:
  using WatchId = std::uint64_t;

  Impl() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!epoll_ || !wake_) {
      std::fprintf(stderr, "run loop: cannot create epoll/eventfd: %s\n", std::strerror(errno));
      std::abort();
    }
    addToEpoll(wake_.get(), kWakeId);
  }

  std::uint64_t schedule(std::chrono::milliseconds delay, std::function<void()> onTimeout) {
    if (!timerFd_) {
      // Made on first use: most processes never schedule a timer.
      timerFd_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
      if (!timerFd_) {
        std::fprintf(stderr, "run loop: cannot create a timerfd: %s\n", std::strerror(errno));
        std::abort();
      }
      addToEpoll(timerFd_.get(), kTimerId);
    }
    const std::uint64_t id = nextId_++;
    const Clock::time_point deadline = Clock::now() + std::max(delay, std::chrono::milliseconds(0));
    timers_.emplace(id, PendingTimer{deadline, std::move(onTimeout)});
    deadlines_.emplace(deadline, id);
    armForEarliest();
    return id;
  }

  // Timers and watches share one run of ids, so an id names one or the other.
  void unregister(std::uint64_t id) override {
    // A forked child leaves its parent's loop alone: the epoll set and the timerfd are open files
    // the two processes share.
    if (::getpid() != owner_) {
      return;
    }
    if (watches_.contains(id)) {
      unwatch(id);
    } else {
      cancel(id);
    }
  }

  bool isRegistered(std::uint64_t id) const override { return watches_.contains(id) || timers_.contains(id); }

  void cancel(std::uint64_t id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) {
      return;
    }
    // Destroyed once out of the table: what the work captured may end other registrations.
    std::function<void()> work = std::move(it->second.onTimeout);
    eraseDeadline(it->second.deadline, id);
    timers_.erase(it);
    armForEarliest();
  }

  int pendingWork = 0;

  void post(std::function<void()> task) {
    bool wasEmpty;
    {
      std::lock_guard lock(queueMutex_);
      wasEmpty = queue_.empty();
      queue_.push_back(std::move(task));
    }
    // Work already queued has woken the loop, or will be taken by the runQueue that follows the
    // loop's read of the counter: only the first post into an empty queue needs to wake it.
    if (!wasEmpty) {
      return;
    }
    std::uint64_t one = 1;
    // The counter only saturates if nobody ever drains it; a failed write still leaves it readable.
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  WatchId watch(int fd, std::function<void()> handler) {
    WatchId id = nextId_++;
    watches_[id] = Watch{fd, std::make_shared<std::function<void()>>(std::move(handler))};
    addToEpoll(fd, id);
    return id;
  }

  void unwatch(WatchId id) {
    auto it = watches_.find(id);
    if (it == watches_.end()) {
      return;
    }
    // As for a timer's work: the handler goes once it has left the table.
    std::shared_ptr<std::function<void()>> handler = std::move(it->second.handler);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
    watches_.erase(it);
  }

  bool watchChild(pid_t pid, std::function<void(int)> onExit) {
    auto pidfd = std::make_shared<FileDescriptor>(openPidfd(pid));
    if (!*pidfd) {
      return false;
    }
    auto id = std::make_shared<WatchId>(0);
    *id = watch(pidfd->get(), [this, pid, pidfd, id, onExit = std::move(onExit)] {
      int status = 0;
      pid_t reaped;
      do {
        reaped = ::waitpid(pid, &status, WNOHANG);
      } while (reaped < 0 && errno == EINTR);
      if (reaped == 0) {
        return;  // readable but not yet waitable: try on the next turn
      }
      // runOnce holds this handler while it runs, so dropping the watch here is safe.
      unwatch(*id);
      if (onExit && reaped == pid) {
        onExit(status);
      }
    });
    return true;
  }

  void handleSignals(std::function<void(int)> onSignal) {
    onSignal_ = std::move(onSignal);
    if (signalFd_) {
      return;
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    struct sigaction forward {};
    forward.sa_handler = forwardToMainThread;
    forward.sa_flags = SA_RESTART;
    sigemptyset(&forward.sa_mask);
    ::sigaction(SIGINT, &forward, nullptr);
    ::sigaction(SIGTERM, &forward, nullptr);
    signalFd_.reset(::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signalFd_) {
      std::fprintf(stderr, "run loop: signalfd: %s\n", std::strerror(errno));
      return;
    }
    watch(signalFd_.get(), [this] {
      signalfd_siginfo info;
      while (::read(signalFd_.get(), &info, sizeof info) == sizeof info) {
        if (onSignal_) {
          onSignal_(static_cast<int>(info.ssi_signo));
        }
      }
    });
  }

  void runOnce(std::chrono::milliseconds timeout) {
    // Work posted earlier is ready at once; don't sleep past it.
    bool queued;
    {
      std::lock_guard lock(queueMutex_);
      queued = !queue_.empty();
    }
    int waitMs = queued ? 0 : static_cast<int>(timeout.count());
    epoll_event events[32];
    int n;
    do {
      n = ::epoll_wait(epoll_.get(), events, 32, waitMs);
    } while (n < 0 && errno == EINTR);

    for (int i = 0; i < n; ++i) {
      WatchId id = events[i].data.u64;
      if (id == kWakeId) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_.get(), &count, sizeof count);
        continue;
      }
      if (id == kTimerId) {
        runDueTimers();
        continue;
      }
      // A handler may unwatch itself or others; look each one up afresh and hold it while it runs.
      auto it = watches_.find(id);
      if (it != watches_.end()) {
        auto handler = it->second.handler;
        (*handler)();
      }
    }
    runQueue();
  }

  int pollFd() const { return epoll_.get(); }

 private:
  static constexpr WatchId kWakeId = 0;
  static constexpr WatchId kTimerId = ~WatchId{0};

  struct PendingTimer {
    Clock::time_point deadline;
    std::function<void()> onTimeout;
  };

  void eraseDeadline(Clock::time_point deadline, std::uint64_t id) {
    auto [first, last] = deadlines_.equal_range(deadline);
    for (auto it = first; it != last; ++it) {
      if (it->second == id) {
        deadlines_.erase(it);
        return;
      }
    }
  }

  // One timerfd for all timers, set for the earliest deadline; steady_clock is CLOCK_MONOTONIC.
  void armForEarliest() {
    itimerspec setting{};
    if (!deadlines_.empty()) {
      const auto since = deadlines_.begin()->first.time_since_epoch();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
      setting.it_value.tv_sec = static_cast<time_t>(seconds.count());
      setting.it_value.tv_nsec = static_cast<long>(std::chrono::nanoseconds(since - seconds).count());
      // All zeroes would disarm it: a deadline at the clock's very start is due anyway.
      if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) {
        setting.it_value.tv_nsec = 1;
      }
    }
    ::timerfd_settime(timerFd_.get(), TFD_TIMER_ABSTIME, &setting, nullptr);
  }

  void runDueTimers() {
    std::uint64_t expirations;
    [[maybe_unused]] ssize_t r = ::read(timerFd_.get(), &expirations, sizeof expirations);
    // One at a time, the earliest first: a timer's work may cancel another that is due too, or
    // schedule one, which waits for a later turn.
    const Clock::time_point now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const std::uint64_t id = deadlines_.begin()->second;
      deadlines_.erase(deadlines_.begin());
      auto timer = timers_.find(id);
      std::function<void()> work = std::move(timer->second.onTimeout);
      timers_.erase(timer);
      work();
    }
    armForEarliest();
  }

  struct Watch {
    int fd;
    std::shared_ptr<std::function<void()>> handler;
  };

  void addToEpoll(int fd, WatchId id) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::fprintf(stderr, "run loop: cannot watch descriptor %d: %s\n", fd, std::strerror(errno));
    }
  }

  void runQueue() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(queueMutex_);
      tasks.swap(queue_);
    }
    for (auto& task : tasks) {
      task();
    }
  }

  FileDescriptor epoll_;
  FileDescriptor wake_;
  FileDescriptor signalFd_;
  FileDescriptor timerFd_;
  std::map<std::uint64_t, PendingTimer> timers_;
  std::multimap<Clock::time_point, std::uint64_t> deadlines_;
  std::function<void(int)> onSignal_;
  std::mutex queueMutex_;
  std::vector<std::function<void()>> queue_;
  std::map<WatchId, Watch> watches_;
  WatchId nextId_ = 1;
  const pid_t owner_ = ::getpid();
};

RunLoop::RunLoop() : impl_(std::make_shared<Impl>()) {}
RunLoop::~RunLoop() = default;

namespace {

std::atomic<RunLoop*> gMainLoop{nullptr};

}  // namespace

RunLoop& RunLoop::main() {
  if (RunLoop* loop = gMainLoop.load(std::memory_order_acquire)) {
    return *loop;
  }
  static auto* creation = new std::mutex();
  std::lock_guard lock(*creation);
  RunLoop* loop = gMainLoop.load(std::memory_order_acquire);
  if (!loop) {
    static bool forkHandlerInstalled = false;
    if (!forkHandlerInstalled) {
      // A forked child gets a loop of its own: the parent's epoll set and wake counter are open
      // files shared across fork, and registering in them would change the parent's loop.
      ::pthread_atfork(nullptr, nullptr, [] { gMainLoop.store(nullptr, std::memory_order_release); });
      forkHandlerInstalled = true;
    }
    // Never destroyed: other threads may still post while the process exits.
    loop = new RunLoop();
    gMainLoop.store(loop, std::memory_order_release);
  }
  return *loop;
}

bool RunLoop::isMainThread() {
  return ::gettid() == ::getpid();
}

void RunLoop::post(std::function<void()> task) {
  impl_->post(std::move(task));
}

Registration RunLoop::watchReadable(int fd, std::function<void()> onReadable) {
  return Registration(impl_, impl_->watch(fd, std::move(onReadable)));
}

bool RunLoop::watchChild(pid_t pid, std::function<void(int)> onExit) {
  return impl_->watchChild(pid, std::move(onExit));
}

void RunLoop::handleTerminationSignals(std::function<void(int)> onSignal) {
  impl_->handleSignals(std::move(onSignal));
}

void RunLoop::runOnce(std::chrono::milliseconds timeout) {
  impl_->runOnce(timeout);
}

bool RunLoop::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!pred()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return pred();
    }
    // Wake at least every 50 ms so a predicate over outside state (a file, a child) is re-read.
    runOnce(std::min(left, std::chrono::milliseconds(50)));
  }
  return true;
}

void RunLoop::runFor(std::chrono::milliseconds duration) {
  auto deadline = Clock::now() + duration;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return;
    }
    runOnce(left);
  }
}

Registration RunLoop::scheduleAfter(std::chrono::milliseconds delay, std::function<void()> onTimeout) {
  return Registration(impl_, impl_->schedule(delay, std::move(onTimeout)));
}

RunLoop::PendingWork RunLoop::beginPendingWork() {
  ++impl_->pendingWork;
  return PendingWork(true);
}

void RunLoop::PendingWork::release() {
  if (std::exchange(held_, false)) {
    --main().impl_->pendingWork;
  }
}

bool RunLoop::hasPendingWork() const {
  return impl_->pendingWork > 0;
}

int RunLoop::pollDescriptor() const {
  return impl_->pollFd();
}

}  // namespace kt
