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
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchStore.h"
#include "Foundation/FileDescriptor.h"
#include "LibplistPeer.h"
#include "MessageChannel.h"
#include "MonotonicClock.h"
#include "PreferencesDocument.h"
#include "ReloadFollower.h"
#include "ScratchHome.h"

namespace {

constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

struct Heard {
  int wd;
  std::uint32_t mask;
};

// The thread's side: reads whole batches and queues them for the main thread.
class Listener {
 public:
  Listener(int inotify, int doorbell) : inotify_(inotify), doorbell_(doorbell) {}

  void run(int stop) {
    std::vector<char> bytes;
    for (;;) {
      pollfd ready[2] = {{inotify_, POLLIN, 0}, {stop, POLLIN, 0}};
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
      if (::ioctl(inotify_, FIONREAD, &available) != 0 || available <= 0) {
        continue;
      }
      bytes.resize(static_cast<std::size_t>(available));
      const ssize_t got = ::read(inotify_, bytes.data(), bytes.size());
      std::vector<Heard> batch;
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
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(doorbell_, &one, sizeof one);
    }
  }

  std::vector<Heard> take() {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(doorbell_, &count, sizeof count);
    std::lock_guard lock(mutex_);
    return std::exchange(queued_, {});
  }

 private:
  const int inotify_;
  const int doorbell_;
  std::mutex mutex_;
  std::vector<Heard> queued_;
};

struct HeldFile {
  kt::FileDescriptor file;
  int wd = -1;
};

// The file now at path, held and watched through its descriptor, so the watch is on the file
// held whatever happens to the path meanwhile.
HeldFile watchFile(int inotify, const std::string& path) {
  HeldFile held{kt::FileDescriptor(::open(path.c_str(), O_PATH | O_CLOEXEC))};
  if (held.file) {
    const std::string proc = "/proc/self/fd/" + std::to_string(held.file.get());
    held.wd = ::inotify_add_watch(inotify, proc.c_str(), kMask);
  }
  return held;
}

bool replaced(const HeldFile& held, const std::vector<Heard>& batch) {
  for (const Heard& heard : batch) {
    if (heard.wd != held.wd) {
      continue;
    }
    if (heard.mask & (IN_DELETE_SELF | IN_IGNORED)) {
      return true;
    }
    struct stat st {};
    if ((heard.mask & IN_ATTRIB) && ::fstat(held.file.get(), &st) == 0 && st.st_nlink == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

int followWithInotifyThread(MessageChannel& line, const ScratchHome& home, std::int64_t last) {
  const std::string path = home.preferencesPath(kBenchBrand);
  kt::FileDescriptor inotify(::inotify_init1(IN_CLOEXEC));
  kt::FileDescriptor doorbell(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  kt::FileDescriptor stop(::eventfd(0, EFD_CLOEXEC));
  HeldFile held = inotify ? watchFile(inotify.get(), path) : HeldFile{};
  if (!doorbell || !stop || held.wd < 0) {
    line.send(kFollowerFailed);
    return 1;
  }
  Listener listener(inotify.get(), doorbell.get());
  std::thread thread([&] { listener.run(stop.get()); });
  int status = 1;
  if (line.send(kFollowerReady)) {
    for (std::int64_t lastRead = 0;;) {
      if (lastRead >= last) {
        status = 0;
        break;
      }
      pollfd ready[2] = {{doorbell.get(), POLLIN, 0}, {line.descriptor(), POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0 || ready[1].revents != 0) {
        break;
      }
      if (!replaced(held, listener.take())) {
        continue;
      }
      // Re-armed before the read, so that a replacement during the read is seen too.
      HeldFile old = std::exchange(held, watchFile(inotify.get(), path));
      ::inotify_rm_watch(inotify.get(), old.wd);
      auto root = LibplistPeer::readDictionary(path);
      const std::int64_t at = monotonicNanos();
      lastRead = PreferencesDocument::generationOf(root.get());
      if (!line.send(at) || !line.send(lastRead)) {
        break;
      }
    }
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop.get(), &one, sizeof one);
  thread.join();
  return status;
}
