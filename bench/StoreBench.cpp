// The preferences store's own work on documents of 10, 1,000 and 100,000 keys, each against the
// least that libplist alone needs for the same job (LibplistPeer):
//   StoreBind    the first preferenceFileForBrand of a fresh process: the file read, the watcher
//                started, the first notification posted. Peer: the file read and parsed and an
//                inotify watch added, in a fresh process too. A second peer binds in the shape
//                of the store's watcher and no more (InotifyThreadFollower): the file held and
//                watched, read and parsed, and a thread started to wait on the watch.
//   StoreSave    save(), its flushes included. Peer: plist_to_xml, then a temporary file,
//                fsync, rename and a flush of the folder.
//   StoreReload  the store's handling of the deleted event of one replacement: the file read
//                again, the notification posted, the watch renewed. Peer: the inotify watch
//                re-armed, the file read and parsed. Both follow the file in a worker of their
//                own, and peak_rss_MiB is how far its resident size rose from before the first
//                read to the last reload: the dictionary held, and whatever a reload holds
//                beside it for a while.
// Whatever binds a store runs in a worker process of its own and times itself there. Each time
// shown is the median of the samples taken.
#include <malloc.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchStore.h"
#include "FileWatcher/FileWatcher.h"
#include "Foundation/FileDescriptor.h"
#include "Foundation/NSNotificationCenter.h"
#include "Foundation/RunLoop.h"
#include "InotifyThreadFollower.h"
#include "LibplistPeer.h"
#include "MonotonicClock.h"
#include "PreferencesDocument.h"
#include "ScratchHome.h"
#include "WorkerProcess.h"
#include "peak_memory.h"

namespace {

using Store = com_KelTorn_PreferencesFile_VAKm;

// How long a worker may take over one answer before the case counts as hung: far beyond the
// slowest case, never a target.
constexpr std::chrono::seconds kHangGuard{120};

double seconds(std::int64_t nanos) {
  return static_cast<double>(nanos) / 1e9;
}

// A scratch HOME whose preferences file holds the document.
struct Setting {
  explicit Setting(int keys) : home(ScratchHome::create().value()), document(keys) {
    document.writeTo(path());
  }
  std::string path() const { return home.preferencesPath(kBenchBrand); }
  // Writes the document stamped with generation beside the file, ready to be renamed onto it.
  std::string stage(std::int64_t generation) {
    document.stamp(generation);
    std::string temp = home / "Library/Preferences/replacement.plist";
    document.writeTo(temp);
    return temp;
  }

  ScratchHome home;
  PreferencesDocument document;
};

// Runs work in a fresh worker; its answer is a time in nanoseconds, or negative when it failed.
std::optional<std::int64_t> timeInFreshProcess(const std::function<std::int64_t()>& work) {
  auto worker = WorkerProcess::start([&](MessageChannel& line) { return line.send(work()) ? 0 : 1; });
  if (!worker) {
    return std::nullopt;
  }
  auto took = worker->channel().receive(kHangGuard);
  if (worker->finish(kHangGuard) != 0 || !took || *took < 0) {
    return std::nullopt;
  }
  return took;
}

// The median of the times taken is the benchmark's time: the disk's flushes and the other
// processes of a busy machine put outliers in the mean.
void reportMedian(benchmark::State& state, std::vector<std::int64_t> times) {
  std::sort(times.begin(), times.end());
  state.SetIterationTime(seconds(times[times.size() / 2]));
  state.counters["samples"] = static_cast<double>(times.size());
}

// Takes `samples` times: each from take(), which gives none when it failed.
void measure(benchmark::State& state, int samples, const std::function<std::optional<std::int64_t>()>& take,
             const char* failure) {
  for (auto _ : state) {
    std::vector<std::int64_t> times;
    for (int i = 0; i < samples; ++i) {
      auto took = take();
      if (!took || *took < 0) {
        state.SkipWithError(failure);
        return;
      }
      times.push_back(*took);
    }
    reportMedian(state, std::move(times));
  }
}

// The same with the times that a worker sends, one by one.
void measureFrom(benchmark::State& state, int samples, kt::Result<WorkerProcess>& worker) {
  if (!worker) {
    state.SkipWithError(worker.error().message.c_str());
    return;
  }
  measure(
      state, samples, [&] { return worker->channel().receive(kHangGuard); }, "the worker failed or hung");
}

// Starts this process's peak resident size again from what is resident now, and gives that (KiB):
// a forked worker's peak would otherwise begin with what the benchmark program had resident. The
// free memory it inherited goes back first: reused, it would hide what the worker allocates.
long restartPeakResident() {
  ::malloc_trim(0);
  if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", clear);
    std::fclose(clear);
  }
  return kt::test::peakResidentKib();
}

// A follower's samples as measureFrom takes them, then how far its resident size rose over them
// (its last message, in KiB), as peak_rss_MiB.
void measureReloadsFrom(benchmark::State& state, int samples, kt::Result<WorkerProcess>& worker) {
  measureFrom(state, samples, worker);
  if (!worker || state.error_occurred()) {
    return;
  }
  auto growth = worker->channel().receive(kHangGuard);
  if (!growth || *growth < 0) {
    state.SkipWithError("the worker did not report its memory");
    return;
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(*growth) / 1024.0;
}

// One binding in a fresh worker: the time it took, or none when it failed.
using Binding = std::optional<std::int64_t> (*)(const Setting& setting);

std::optional<std::int64_t> bindWithLibplist(const Setting& setting) {
  const std::string path = setting.path();
  return timeInFreshProcess([&]() -> std::int64_t {
    const std::int64_t start = monotonicNanos();
    auto root = LibplistPeer::readDictionary(path);
    const int watches = ::inotify_init1(IN_CLOEXEC);
    const bool watched = ::inotify_add_watch(watches, path.c_str(), IN_DELETE_SELF) >= 0;
    const std::int64_t took = monotonicNanos() - start;
    return watched && PreferencesDocument::generationOf(root.get()) == 0 ? took : -1;
  });
}

std::optional<std::int64_t> bindWithInotifyThread(const Setting& setting) {
  const std::string path = setting.path();
  return timeInFreshProcess([&]() -> std::int64_t {
    const std::int64_t start = monotonicNanos();
    auto follower = InotifyThreadFollower::bind(path);
    const std::int64_t took = monotonicNanos() - start;
    return follower && PreferencesDocument::generationOf(follower->root()) == 0 ? took : -1;
  });
}

std::optional<std::int64_t> bindTheStore(const Setting& setting) {
  const std::string path = setting.path();
  return timeInFreshProcess([&]() -> std::int64_t {
    // The environment is the process's before it binds, and what the store follows is checked
    // after: neither is the binding's.
    useBenchHome(setting.home);
    const std::int64_t start = monotonicNanos();
    auto store = Store::preferenceFileForBrand(std::string(kBenchBrand));
    const std::int64_t took = monotonicNanos() - start;
    const bool bound = store && store->filePath() == path && store->prefsWatcher() &&
                       PreferencesDocument::generationOf(store->prefs().get()) == 0;
    return bound ? took : -1;
  });
}

// In the order of their rows.
constexpr Binding kBindings[] = {bindWithLibplist, bindWithInotifyThread, bindTheStore};
constexpr std::size_t kBindingCount = std::size(kBindings);

// The binding samples of one size, taken in turns, one of each implementation after another, so
// that whatever else the machine does meanwhile falls on all of them alike: the ratios between
// them are what a busy machine disturbs least. Each row takes its samples from the latest round
// and a row that has had them starts the next one (its next repetition).
class BindRounds {
 public:
  // The times of binding `which` in the round; none when a binding failed.
  std::optional<std::vector<std::int64_t>> take(int keys, int samples, std::size_t which) {
    Round& round = rounds_[keys];
    if (round.times.empty() || round.taken[which]) {
      round = takeRound(keys, samples);
    }
    round.taken[which] = true;
    if (round.failed) {
      return std::nullopt;
    }
    return round.times[which];
  }

 private:
  struct Round {
    std::vector<std::vector<std::int64_t>> times;
    std::vector<bool> taken;
    bool failed = false;
  };

  static Round takeRound(int keys, int samples) {
    Setting setting(keys);
    Round round{std::vector<std::vector<std::int64_t>>(kBindingCount), std::vector<bool>(kBindingCount)};
    for (int i = 0; i < samples && !round.failed; ++i) {
      for (std::size_t which = 0; which < kBindingCount; ++which) {
        std::optional<std::int64_t> took = kBindings[which](setting);
        round.failed = round.failed || !took;
        round.times[which].push_back(took.value_or(-1));
      }
    }
    return round;
  }

  std::map<int, Round> rounds_;
};

// One for all the rows.
BindRounds& bindRounds() {
  static BindRounds rounds;
  return rounds;
}

template <std::size_t kWhich>
void bindRow(benchmark::State& state, int samples) {
  static_assert(kWhich < kBindingCount);
  for (auto _ : state) {
    auto times = bindRounds().take(static_cast<int>(state.range(0)), samples, kWhich);
    if (!times) {
      state.SkipWithError("a binding failed: the file could not be read and watched, or no store was bound");
      return;
    }
    reportMedian(state, std::move(*times));
  }
}

void saveLibplist(benchmark::State& state, int samples) {
  Setting setting(static_cast<int>(state.range(0)));
  auto root = LibplistPeer::readDictionary(setting.path());
  measure(
      state, samples,
      [&]() -> std::optional<std::int64_t> {
        const std::int64_t start = monotonicNanos();
        const bool saved = LibplistPeer::save(root.get(), setting.path());
        const std::int64_t took = monotonicNanos() - start;
        return saved ? std::optional(took) : std::nullopt;
      },
      "the peer could not save");
}

void saveStore(benchmark::State& state, int samples) {
  Setting setting(static_cast<int>(state.range(0)));
  auto worker = WorkerProcess::start([&](MessageChannel& line) {
    auto store = bindBenchStore(setting.home);
    if (!store) {
      line.send(-1);
      return 1;
    }
    int reloads = 0;
    auto observation = NSNotificationCenter::defaultCenter().addObserverForName(
        KTPreferencesUpdated, nullptr, [&](const NSNotification&) { ++reloads; });
    for (int i = 0; i < samples; ++i) {
      const int before = reloads;
      const std::int64_t start = monotonicNanos();
      store->save();
      const std::int64_t took = monotonicNanos() - start;
      // Each save is measured while the store follows its file, as the pane's saves are: the
      // reload it brings back has renewed the watch before the next one.
      const bool reloaded = kt::RunLoop::main().runUntil([&] { return reloads > before; }, kHangGuard);
      if (!line.send(reloaded ? took : -1) || !reloaded) {
        return 1;
      }
    }
    return 0;
  });
  measureFrom(state, samples, worker);
}

void reloadLibplist(benchmark::State& state, int samples) {
  Setting setting(static_cast<int>(state.range(0)));
  auto worker = WorkerProcess::start([&](MessageChannel& line) {
    const long resident = restartPeakResident();
    const std::string path = setting.path();
    kt::FileDescriptor watches(::inotify_init1(IN_CLOEXEC));
    ::inotify_add_watch(watches.get(), path.c_str(), IN_DELETE_SELF);
    auto root = LibplistPeer::readDictionary(path);
    for (int generation = 1; generation <= samples; ++generation) {
      const std::string staged = setting.stage(generation);
      ::rename(staged.c_str(), path.c_str());
      // The replacement's events, taken before the clock starts, as the store's watcher takes
      // them on its own thread.
      pollfd ready{watches.get(), POLLIN, 0};
      alignas(inotify_event) char events[4096];
      if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) != 1 ||
          ::read(watches.get(), events, sizeof events) <= 0) {
        line.send(-1);
        return 1;
      }
      const std::int64_t start = monotonicNanos();
      ::inotify_add_watch(watches.get(), path.c_str(), IN_DELETE_SELF);
      root = LibplistPeer::readDictionary(path);
      const std::int64_t took = monotonicNanos() - start;
      const bool current = PreferencesDocument::generationOf(root.get()) == generation;
      if (!line.send(current ? took : -1) || !current) {
        return 1;
      }
    }
    return line.send(kt::test::peakResidentKib() - resident) ? 0 : 1;
  });
  measureReloadsFrom(state, samples, worker);
}

// Stands between the store's watcher and the store, timing the store's handling of each deleted
// event; every event still reaches the store, in order.
class TimingDelegate : public FileWatcherDelegate {
 public:
  explicit TimingDelegate(Store::Ref store) : store_(std::move(store)) {}

  void watcherObservedChange(FileWatcher& watcher, FileChangeKind kind, const std::string& path) override {
    const std::int64_t start = monotonicNanos();
    store_->watcherObservedChange(watcher, kind, path);
    if (kind == FileChangeKind::Deleted) {
      lastNanos = monotonicNanos() - start;
      ++reloads;
    }
  }

  std::int64_t lastNanos = -1;
  int reloads = 0;

 private:
  Store::Ref store_;
};

void reloadStore(benchmark::State& state, int samples) {
  Setting setting(static_cast<int>(state.range(0)));
  auto worker = WorkerProcess::start([&](MessageChannel& line) {
    const long resident = restartPeakResident();
    auto store = bindBenchStore(setting.home);
    if (!store || !store->prefsWatcher()) {
      line.send(-1);
      return 1;
    }
    auto timing = std::make_shared<TimingDelegate>(store);
    store->prefsWatcher()->setDelegate(timing);
    const std::string path = setting.path();
    for (int generation = 1; generation <= samples; ++generation) {
      const std::string staged = setting.stage(generation);
      ::rename(staged.c_str(), path.c_str());
      const bool reloaded =
          kt::RunLoop::main().runUntil([&] { return timing->reloads == generation; }, kHangGuard);
      const bool current = PreferencesDocument::generationOf(store->prefs().get()) == generation;
      if (!line.send(reloaded && current ? timing->lastNanos : -1) || !reloaded || !current) {
        return 1;
      }
    }
    return line.send(kt::test::peakResidentKib() - resident) ? 0 : 1;
  });
  measureReloadsFrom(state, samples, worker);
}

// Each size with its own number of samples: one of the largest takes a good part of a second,
// and binding forks a process for each.
struct Size {
  int keys;
  int samples;
};

using Measurement = void (*)(benchmark::State&, int);
struct Implementation {
  const char* name;
  Measurement measurement;
};

void registerRows(const std::string& operation, std::initializer_list<Implementation> implementations,
                  std::initializer_list<Size> sizes) {
  for (const Size& size : sizes) {
    // The peers first for each size: the first is the baseline of the ratio column (RatioReporter).
    for (const Implementation& implementation : implementations) {
      benchmark::RegisterBenchmark((operation + "/" + implementation.name).c_str(),
                                   implementation.measurement, size.samples)
          ->Arg(size.keys)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

[[maybe_unused]] const bool registered = [] {
  registerRows("StoreBind",
               {{"libplist", bindRow<0>}, {"inotify-thread+libplist", bindRow<1>}, {"store", bindRow<2>}},
               {{10, 201}, {1000, 21}, {100000, 5}});
  registerRows("StoreSave", {{"libplist", saveLibplist}, {"store", saveStore}},
               {{10, 101}, {1000, 51}, {100000, 5}});
  registerRows("StoreReload", {{"libplist", reloadLibplist}, {"store", reloadStore}},
               {{10, 201}, {1000, 101}, {100000, 5}});
  return true;
}();

}  // namespace
