// The preferences store's own work on documents of 10, 1,000 and 100,000 keys, each against the
// least that libplist alone needs for the same job (LibplistPeer):
//   StoreBind    the first preferenceFileForBrand of a fresh process: the file read, the watcher
//                started, the first notification posted. Peer: the file read and parsed and an
//                inotify watch added, in a fresh process too.
//   StoreSave    save(), its flushes included. Peer: plist_to_xml, then a temporary file,
//                fsync, rename and a flush of the folder.
//   StoreReload  the store's handling of the deleted event of one replacement: the file read
//                again, the notification posted, the watch renewed. Peer: the inotify watch
//                re-armed, the file read and parsed.
// Whatever binds a store runs in a worker process of its own and times itself there.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "BenchStore.h"
#include "FileWatcher/FileWatcher.h"
#include "Foundation/NSNotificationCenter.h"
#include "Foundation/RunLoop.h"
#include "LibplistPeer.h"
#include "MonotonicClock.h"
#include "PreferencesDocument.h"
#include "ScratchHome.h"
#include "WorkerProcess.h"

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

// Feeds the times a worker sends, one per iteration, to the benchmark.
void timesFrom(benchmark::State& state, WorkerProcess& worker) {
  for (auto _ : state) {
    auto took = worker.channel().receive(kHangGuard);
    if (!took || *took < 0) {
      state.SkipWithError("the worker failed or hung");
      break;
    }
    state.SetIterationTime(seconds(*took));
  }
}

void bindLibplist(benchmark::State& state) {
  Setting setting(static_cast<int>(state.range(0)));
  const std::string path = setting.path();
  for (auto _ : state) {
    auto took = timeInFreshProcess([&]() -> std::int64_t {
      const std::int64_t start = monotonicNanos();
      auto root = LibplistPeer::readDictionary(path);
      const int watches = ::inotify_init1(IN_CLOEXEC);
      const bool watched = ::inotify_add_watch(watches, path.c_str(), IN_DELETE_SELF) >= 0;
      const std::int64_t took = monotonicNanos() - start;
      return watched && PreferencesDocument::generationOf(root.get()) == 0 ? took : -1;
    });
    if (!took) {
      state.SkipWithError("the peer could not read and watch the file");
      break;
    }
    state.SetIterationTime(seconds(*took));
  }
}

void bindStore(benchmark::State& state) {
  Setting setting(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto took = timeInFreshProcess([&]() -> std::int64_t {
      const std::int64_t start = monotonicNanos();
      auto store = bindBenchStore(setting.home);
      const std::int64_t took = monotonicNanos() - start;
      return store && store->prefsWatcher() && PreferencesDocument::generationOf(store->prefs().get()) == 0
                 ? took
                 : -1;
    });
    if (!took) {
      state.SkipWithError("the store could not be bound");
      break;
    }
    state.SetIterationTime(seconds(*took));
  }
}

void saveLibplist(benchmark::State& state) {
  Setting setting(static_cast<int>(state.range(0)));
  auto root = LibplistPeer::readDictionary(setting.path());
  for (auto _ : state) {
    const std::int64_t start = monotonicNanos();
    const bool saved = LibplistPeer::save(root.get(), setting.path());
    const std::int64_t took = monotonicNanos() - start;
    if (!saved) {
      state.SkipWithError("the peer could not save");
      break;
    }
    state.SetIterationTime(seconds(took));
  }
}

void saveStore(benchmark::State& state) {
  Setting setting(static_cast<int>(state.range(0)));
  const auto saves = state.max_iterations;
  auto worker = WorkerProcess::start([&](MessageChannel& line) {
    auto store = bindBenchStore(setting.home);
    if (!store) {
      line.send(-1);
      return 1;
    }
    int reloads = 0;
    auto observation = NSNotificationCenter::defaultCenter().addObserverForName(
        KTPreferencesUpdated, nullptr, [&](const NSNotification&) { ++reloads; });
    for (benchmark::IterationCount i = 0; i < saves; ++i) {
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
  if (!worker) {
    state.SkipWithError(worker.error().message.c_str());
    return;
  }
  timesFrom(state, *worker);
}

void reloadLibplist(benchmark::State& state) {
  Setting setting(static_cast<int>(state.range(0)));
  const std::string path = setting.path();
  const int watches = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(watches, path.c_str(), IN_DELETE_SELF);
  std::int64_t generation = 0;
  for (auto _ : state) {
    const std::string staged = setting.stage(++generation);
    ::rename(staged.c_str(), path.c_str());
    // The replacement's events, taken before the clock starts as the store's watcher takes them
    // on its own thread.
    pollfd ready{watches, POLLIN, 0};
    alignas(inotify_event) char events[4096];
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) != 1 ||
        ::read(watches, events, sizeof events) <= 0) {
      state.SkipWithError("the peer's watch reported nothing");
      break;
    }
    const std::int64_t start = monotonicNanos();
    ::inotify_add_watch(watches, path.c_str(), IN_DELETE_SELF);
    auto root = LibplistPeer::readDictionary(path);
    const std::int64_t took = monotonicNanos() - start;
    if (PreferencesDocument::generationOf(root.get()) != generation) {
      state.SkipWithError("the peer read another file than the replacement");
      break;
    }
    state.SetIterationTime(seconds(took));
  }
  ::close(watches);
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

void reloadStore(benchmark::State& state) {
  Setting setting(static_cast<int>(state.range(0)));
  const auto replacements = state.max_iterations;
  auto worker = WorkerProcess::start([&](MessageChannel& line) {
    auto store = bindBenchStore(setting.home);
    if (!store || !store->prefsWatcher()) {
      line.send(-1);
      return 1;
    }
    auto timing = std::make_shared<TimingDelegate>(store);
    store->prefsWatcher()->setDelegate(timing);
    const std::string path = setting.path();
    for (benchmark::IterationCount generation = 1; generation <= replacements; ++generation) {
      const std::string staged = setting.stage(generation);
      ::rename(staged.c_str(), path.c_str());
      const bool reloaded =
          kt::RunLoop::main().runUntil([&] { return timing->reloads == generation; }, kHangGuard);
      const bool current = PreferencesDocument::generationOf(store->prefs().get()) == generation;
      if (!line.send(reloaded && current ? timing->lastNanos : -1) || !reloaded || !current) {
        return 1;
      }
    }
    return 0;
  });
  if (!worker) {
    state.SkipWithError(worker.error().message.c_str());
    return;
  }
  timesFrom(state, *worker);
}

// Each size with its own number of iterations: one iteration of the largest takes a good part
// of a second, and binding forks a process per iteration.
struct Size {
  int keys;
  benchmark::IterationCount iterations;
};

void registerPair(const std::string& operation, void (*peer)(benchmark::State&),
                  void (*store)(benchmark::State&), std::initializer_list<Size> sizes) {
  for (const Size& size : sizes) {
    // The peer first in each pair: it is the baseline of the ratio column (RatioReporter).
    for (auto [implementation, function] : {std::pair{"/libplist", peer}, std::pair{"/store", store}}) {
      benchmark::RegisterBenchmark((operation + implementation).c_str(), function)
          ->Arg(size.keys)
          ->Iterations(size.iterations)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

[[maybe_unused]] const bool registered = [] {
  registerPair("StoreBind", bindLibplist, bindStore, {{10, 40}, {1000, 20}, {100000, 4}});
  registerPair("StoreSave", saveLibplist, saveStore, {{10, 100}, {1000, 50}, {100000, 5}});
  registerPair("StoreReload", reloadLibplist, reloadStore, {{10, 200}, {1000, 100}, {100000, 5}});
  return true;
}();

}  // namespace
