// Reload latency. An outside writer (this program) replaces the preferences file, each time with a
// temporary file renamed onto it, and waits for the follower's answer before the next
// replacement: 10,000 times at one key, so that the 99.9th percentile stands on ten answers, and
// 1,000 times at 10,000 keys, where one reload takes some 10 ms and p999 is the second-worst
// answer. One replacement's latency runs from just before the rename (the writer's
// CLOCK_MONOTONIC) to the moment the follower has the new contents (the follower's own reading of
// the same clock): for the store, when an observer of "KTPreferencesUpdated" runs in the store's
// process; for the others, when their read and parse are done.
//
// Four followers, each in a worker process of its own. The baseline is the least that following
// the file takes: an inotify watch on the file, waited on by the main thread and re-armed on the
// new file, the file read and parsed with libplist. The second has the store's watcher's shape and
// nothing more (InotifyThreadFollower.h): a thread blocked on inotify hands each batch to the main
// thread, which holds the file open as the store does. The third follows the file as an ordinary
// Qt program does (QFileSystemWatcherFollower.h), only when the build has Qt. The fourth is the
// store.
//
// The time column is the median (p50); ratio, p99_ratio and p999_ratio compare with the baseline;
// cpu_us is the follower process's CPU time (every thread's, user and system) over the run,
// divided by the replacements, and cpu_ratio compares it with the baseline's, since a latency
// bought with a spinning thread is no gain; over_10ms counts the answers that took longer than
// 10 ms. "repeats" counts answers a follower
// gave twice for one replacement: the store reloads a replacement that lands while its observers
// run once through the late check (a later turn) and once more by the deleted event already on
// its way; QFileSystemWatcher reports the replaced file's lost link (IN_ATTRIB) and its deletion
// apart when it wakes between the two.
#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchStore.h"
#include "Foundation/NSNotificationCenter.h"
#include "Foundation/RunLoop.h"
#include "InotifyThreadFollower.h"
#include "LibplistPeer.h"
#include "MonotonicClock.h"
#include "PreferencesDocument.h"
#ifdef KT_QT_FOLLOWER
#include "QFileSystemWatcherFollower.h"
#endif
#include "ReloadFollower.h"
#include "ScratchHome.h"
#include "WorkerProcess.h"

namespace {

// How long one answer may take before the case counts as hung: never a target.
constexpr std::chrono::seconds kHangGuard{60};
// An answer later than this is a stall: a frame or two of a user's waiting.
constexpr std::int64_t kStallNanos = 10'000'000;

// Enough at one key for the 99.9th percentile to stand on ten answers; one reload of 10,000 keys
// takes some 10 ms, so that size gets fewer, and its p999 is the second-worst answer.
int replacementsFor(int keys) {
  return keys <= 1 ? 10000 : 1000;
}

int followWithStore(MessageChannel& line, const ScratchHome& home, std::int64_t last) {
  auto store = bindBenchStore(home);
  if (!store || !store->prefsWatcher()) {
    line.send(kFollowerFailed);
    return 1;
  }
  std::int64_t lastRead = 0;
  bool writerThere = true;
  auto observation = NSNotificationCenter::defaultCenter().addObserverForName(
      KTPreferencesUpdated, nullptr, [&](const NSNotification& notification) {
        const std::int64_t at = monotonicNanos();
        lastRead = PreferencesDocument::generationOf(notification.userInfo.get());
        writerThere = line.send(at) && line.send(lastRead);
      });
  // The writer sends nothing once started: the line turns readable only when it hangs up.
  auto hangUp = kt::RunLoop::main().watchReadable(line.descriptor(), [&] { writerThere = false; });
  if (!line.send(kFollowerReady)) {
    return 1;
  }
  kt::RunLoop::main().runUntil([&] { return lastRead >= last || !writerThere; }, std::chrono::hours(1));
  return writerThere ? 0 : 1;
}

int followWithInotify(MessageChannel& line, const ScratchHome& home, std::int64_t last) {
  const std::string path = home.preferencesPath(kBenchBrand);
  kt::FileDescriptor watches(::inotify_init1(IN_CLOEXEC));
  // Nobody holds the file open, so its replacement ends in IN_DELETE_SELF at once.
  if (!watches || ::inotify_add_watch(watches.get(), path.c_str(), IN_DELETE_SELF) < 0) {
    line.send(kFollowerFailed);
    return 1;
  }
  if (!line.send(kFollowerReady)) {
    return 1;
  }
  alignas(inotify_event) char events[4096];
  for (std::int64_t lastRead = 0; lastRead < last;) {
    pollfd ready[2] = {{watches.get(), POLLIN, 0}, {line.descriptor(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 || ready[1].revents != 0) {
      return 1;
    }
    const ssize_t got = ::read(watches.get(), events, sizeof events);
    bool replaced = false;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      replaced = replaced || (event->mask & IN_DELETE_SELF);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (!replaced) {
      continue;
    }
    // Re-armed before the read, so that a replacement during the read is seen too.
    ::inotify_add_watch(watches.get(), path.c_str(), IN_DELETE_SELF);
    auto root = LibplistPeer::readDictionary(path);
    const std::int64_t at = monotonicNanos();
    lastRead = PreferencesDocument::generationOf(root.get());
    if (!line.send(at) || !line.send(lastRead)) {
      return 1;
    }
  }
  return 0;
}

std::int64_t percentile(const std::vector<std::int64_t>& sorted, double fraction) {
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double micros(std::int64_t nanos) {
  return static_cast<double>(nanos) / 1e3;
}

// The CPU time a process has used so far, all its threads, in nanoseconds; -1 when it cannot be
// read.
std::int64_t cpuNanosOf(pid_t pid) {
  clockid_t clock;
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
    return -1;
  }
  return std::int64_t{used.tv_sec} * 1'000'000'000 + used.tv_nsec;
}

void measure(benchmark::State& state, Follower follower) {
  const int keys = static_cast<int>(state.range(0));
  ScratchHome home = ScratchHome::create().value();
  const std::string path = home.preferencesPath(kBenchBrand);
  const std::string staged = home / "Library/Preferences/replacement.plist";
  PreferencesDocument document(keys);
  document.writeTo(path);

  const int replacements = replacementsFor(keys);
  auto worker =
      WorkerProcess::start([&](MessageChannel& line) { return follower(line, home, replacements); });
  if (!worker || worker->channel().receive(kHangGuard) != kFollowerReady) {
    state.SkipWithError("the follower did not start");
    return;
  }
  MessageChannel& line = worker->channel();
  std::vector<std::int64_t> latencies;
  latencies.reserve(static_cast<std::size_t>(replacements));
  int repeats = 0;
  std::int64_t cpuNanos = 0;
  for (auto _ : state) {
    latencies.clear();
    const std::int64_t cpuBefore = cpuNanosOf(worker->pid());
    for (std::int64_t generation = 1; generation <= replacements; ++generation) {
      document.stamp(generation);
      if (!document.writeTo(staged)) {
        state.SkipWithError("cannot write the replacement");
        return;
      }
      const std::int64_t before = monotonicNanos();
      if (::rename(staged.c_str(), path.c_str()) != 0) {
        state.SkipWithError("cannot rename the replacement onto the file");
        return;
      }
      for (;;) {
        auto at = line.receive(kHangGuard);
        auto read = line.receive(kHangGuard);
        if (!at || !read || *read > generation || *read < 0) {
          state.SkipWithError("the follower did not read the replacement");
          return;
        }
        if (*read == generation) {
          latencies.push_back(*at - before);
          break;
        }
        ++repeats;  // a second answer for the replacement before
      }
    }
    cpuNanos = cpuNanosOf(worker->pid()) - cpuBefore;
    std::sort(latencies.begin(), latencies.end());
    state.SetIterationTime(static_cast<double>(percentile(latencies, 0.5)) / 1e9);
  }
  state.counters["p50_us"] = micros(percentile(latencies, 0.5));
  state.counters["p99_us"] = micros(percentile(latencies, 0.99));
  state.counters["p999_us"] = micros(percentile(latencies, 0.999));
  state.counters["cpu_us"] = micros(cpuNanos) / static_cast<double>(latencies.size());
  state.counters["over_10ms"] = static_cast<double>(
      latencies.end() - std::upper_bound(latencies.begin(), latencies.end(), kStallNanos));
  state.counters["max_us"] = micros(latencies.back());
  state.counters["replacements"] = static_cast<double>(latencies.size());
  state.counters["repeats"] = repeats;
  if (worker->finish(kHangGuard) != 0) {
    state.SkipWithError("the follower failed");
  }
}

void ReloadLatencyInotify(benchmark::State& state) {
  measure(state, followWithInotify);
}
void ReloadLatencyInotifyThread(benchmark::State& state) {
  measure(state, followWithInotifyThread);
}
#ifdef KT_QT_FOLLOWER
void ReloadLatencyQt(benchmark::State& state) {
  measure(state, [](MessageChannel& line, const ScratchHome& home, std::int64_t last) {
    return followWithQFileSystemWatcher(line, home.preferencesPath(kBenchBrand), last);
  });
}
#endif
void ReloadLatencyStore(benchmark::State& state) {
  measure(state, followWithStore);
}

// The baseline first for each size: the ratio columns compare with it (RatioReporter).
BENCHMARK(ReloadLatencyInotify)
    ->Name("ReloadLatency/inotify+libplist")
    ->Arg(1)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(ReloadLatencyInotifyThread)
    ->Name("ReloadLatency/inotify-thread+libplist")
    ->Arg(1)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
#ifdef KT_QT_FOLLOWER
BENCHMARK(ReloadLatencyQt)
    ->Name("ReloadLatency/qfilesystemwatcher+libplist")
    ->Arg(1)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(ReloadLatencyStore)
    ->Name("ReloadLatency/store")
    ->Arg(1)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
