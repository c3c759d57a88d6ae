/*
 * One thread blocks on inotify and queues what it hears under a mutex; the main thread, woken
 * through an eventfd, takes the queue and decides whether the file was replaced. If so, it watches
 * and reads the new file, keeping the old file and tree until told to let go. The loop at the end
 * drives this and reports the time and generation of each reread.
 */
#include "InotifyThreadFollower.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "BenchStore.h"
#include "MessageChannel.h"
#include "MonotonicClock.h"
#include "PreferencesDocument.h"
#include "ReloadFollower.h"
#include "ScratchHome.h"

namespace {

constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

void ring(int eventfd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(eventfd, &one, sizeof one);
}

}  // namespace

std::unique_ptr<InotifyThreadFollower> InotifyThreadFollower::bind(const std::string& path) {
  kt::FileDescriptor inotify(::inotify_init1(IN_CLOEXEC));
  kt::FileDescriptor doorbell(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  kt::FileDescriptor stop(::eventfd(0, EFD_CLOEXEC));
  if (!inotify || !doorbell || !stop) {
    return nullptr;
  }
  std::unique_ptr<InotifyThreadFollower> follower(
      new InotifyThreadFollower(path, std::move(inotify), std::move(doorbell), std::move(stop)));
  // Watched before the read, as after each replacement.
  follower->held_ = follower->watchFile();
  follower->root_ = LibplistPeer::readDictionary(path);
  if (follower->held_.wd < 0 || !follower->root_) {
    return nullptr;
  }
  // Started last, so that listen() finds everything bound; the raw pointer stays good because the
  // destructor joins the thread.
  follower->thread_ = std::thread([raw = follower.get()] { raw->listen(); });
  return follower;
}

InotifyThreadFollower::~InotifyThreadFollower() {
  if (thread_.joinable()) {
    ring(stop_.get());
    thread_.join();
  }
}

int InotifyThreadFollower::descriptor() const {
  return doorbell_.get();
}

// The file now at the path, held and watched through its descriptor, so the watch is on the file
// held whatever happens to the path meanwhile.
InotifyThreadFollower::HeldFile InotifyThreadFollower::watchFile() const {
  HeldFile held{kt::FileDescriptor(::open(path_.c_str(), O_PATH | O_CLOEXEC))};
  if (held.file) {
    const std::string proc = "/proc/self/fd/" + std::to_string(held.file.get());
    held.wd = ::inotify_add_watch(inotify_.get(), proc.c_str(), kMask);
  }
  return held;
}

bool InotifyThreadFollower::replaced(const std::vector<Heard>& batch) const {
  for (const Heard& heard : batch) {
    // After a re-arm, late events of the old watch, its IN_IGNORED among them, carry another wd
    // and are passed over.
    if (heard.wd != held_.wd) {
      continue;
    }
    if (heard.mask & (IN_DELETE_SELF | IN_IGNORED)) {
      return true;
    }
    // A chmod also raises IN_ATTRIB but leaves the link count at 1; a rename over the file brings
    // it to 0.
    struct stat st {};
    if ((heard.mask & IN_ATTRIB) && ::fstat(held_.file.get(), &st) == 0 && st.st_nlink == 0) {
      return true;
    }
  }
  return false;
}

bool InotifyThreadFollower::takeChanges() {
  // One read resets the eventfd to zero however often it was rung. It comes before the queue is
  // taken: a batch queued in between leaves the doorbell rung, at worst for an empty wake-up,
  // whereas the other order could swallow its ring.
  std::uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(doorbell_.get(), &count, sizeof count);
  std::vector<Heard> batch;
  {
    std::lock_guard lock(mutex_);
    batch = std::exchange(queued_, {});
  }
  if (!replaced(batch)) {
    return false;
  }
  replaced_ = std::exchange(held_, watchFile());
  ::inotify_rm_watch(inotify_.get(), replaced_.wd);
  previousRoot_ = std::exchange(root_, LibplistPeer::readDictionary(path_));
  return true;
}

void InotifyThreadFollower::letGoOfReplaced() {
  replaced_ = HeldFile{};
  previousRoot_.reset();
}

// Reads whole batches and queues them for the main thread.
void InotifyThreadFollower::listen() {
  std::vector<char> bytes;
  for (;;) {
    pollfd ready[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (ready[1].revents != 0) {
      return;
    }
    int available = 0;
    if (::ioctl(inotify_.get(), FIONREAD, &available) != 0 || available <= 0) {
      continue;
    }
    // Sized to everything pending, since inotify hands out whole events only.
    bytes.resize(static_cast<std::size_t>(available));
    const ssize_t got = ::read(inotify_.get(), bytes.data(), bytes.size());
    std::vector<Heard> batch;
    // Two events without names fill 32 bytes: at goes 0, 16, 32 and stops. A failed read gives -1
    // and no pass at all.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event;
      std::memcpy(&event, bytes.data() + at, sizeof event);
      batch.push_back({event.wd, event.mask});
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
    {
      std::lock_guard lock(mutex_);
      queued_.insert(queued_.end(), batch.begin(), batch.end());
    }
    ring(doorbell_.get());
  }
}

int followWithInotifyThread(MessageChannel& line, const ScratchHome& home, std::int64_t last) {
  auto follower = InotifyThreadFollower::bind(home.preferencesPath(kBenchBrand));
  if (!follower) {
    line.send(kFollowerFailed);
    return 1;
  }
  if (!line.send(kFollowerReady)) {
    return 1;
  }
  // Replacements in quick succession may be read as one, so the end is judged by generation: with
  // last at 3, reading 1 and then 3 takes two answers.
  for (std::int64_t lastRead = 0; lastRead < last;) {
    pollfd ready[2] = {{follower->descriptor(), POLLIN, 0}, {line.descriptor(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 || ready[1].revents != 0) {
      return 1;
    }
    if (!follower->takeChanges()) {
      continue;
    }
    // Taken once the new tree is parsed, before the sends and the clean-up, so neither counts.
    const std::int64_t at = monotonicNanos();
    lastRead = PreferencesDocument::generationOf(follower->root());
    if (!line.send(at) || !line.send(lastRead)) {
      return 1;
    }
    follower->letGoOfReplaced();
  }
  return 0;
}
