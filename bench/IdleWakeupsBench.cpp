// The idle cost of following the file: a bound store whose file nobody touches for 10 seconds
// should not wake at all (no polling, no timers). The store's process (a worker) runs its main
// loop; this program counts the voluntary context switches of each of its threads, the watcher's
// included, from /proc over the 10 seconds. A thread that sleeps throughout makes none; each
// wake-up makes one. There is no peer: the expected figure is 0. So that a 0 shows the count
// works, a control process that looks at the file every 100 ms is counted over the same window
// ("control_10Hz", about 100).
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#include <benchmark/benchmark.h>

#include "BenchStore.h"
#include "Foundation/RunLoop.h"
#include "PreferencesDocument.h"
#include "ScratchHome.h"
#include "WorkerProcess.h"

namespace {

constexpr std::chrono::seconds kWindow{10};
// How long the store's process is given after binding to settle into its waits, before the
// count starts: its threads are then asleep, and going to sleep is no wake-up.
constexpr std::chrono::milliseconds kSettle{500};
constexpr std::chrono::seconds kHangGuard{60};
constexpr std::int64_t kReady = 1;

struct Switches {
  long voluntary = 0;
  long involuntary = 0;
};

// Each thread's context switches so far, by thread id.
std::map<pid_t, Switches> switchesOf(pid_t pid) {
  std::map<pid_t, Switches> threads;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    Switches& counted = threads[static_cast<pid_t>(std::stol(task.path().filename().string()))];
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        counted.voluntary = std::stol(line.substr(line.find(':') + 1));
      } else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        counted.involuntary = std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return threads;
}

void IdleWakeups(benchmark::State& state) {
  ScratchHome home = ScratchHome::create().value();
  PreferencesDocument document(10);
  document.writeTo(home.preferencesPath(kBenchBrand));
  auto worker = WorkerProcess::start([&](MessageChannel& line) {
    auto store = bindBenchStore(home);
    if (!store || !store->prefsWatcher()) {
      line.send(-1);
      return 1;
    }
    if (!line.send(kReady)) {
      return 1;
    }
    // Until this program has counted and kills it.
    kt::RunLoop::main().runFor(std::chrono::hours(1));
    return 0;
  });
  auto control = WorkerProcess::start([&](MessageChannel& line) {
    if (!line.send(kReady)) {
      return 1;
    }
    // What a follower that polls does, until this program has counted and kills it.
    const std::string path = home.preferencesPath(kBenchBrand);
    struct stat st {};
    while (::stat(path.c_str(), &st) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 1;
  });
  if (!worker || worker->channel().receive(kHangGuard) != kReady) {
    state.SkipWithError("the store's process did not bind its store and follow the file");
    return;
  }
  if (!control || control->channel().receive(kHangGuard) != kReady) {
    state.SkipWithError("the control process did not start");
    return;
  }
  std::this_thread::sleep_for(kSettle);

  Switches main;
  Switches others;
  std::size_t threads = 0;
  long controlWakeups = 0;
  for (auto _ : state) {
    const auto before = switchesOf(worker->pid());
    const auto controlBefore = switchesOf(control->pid());
    std::this_thread::sleep_for(kWindow);
    const auto after = switchesOf(worker->pid());
    for (const auto& [thread, now] : switchesOf(control->pid())) {
      auto earlier = controlBefore.find(thread);
      controlWakeups += now.voluntary - (earlier == controlBefore.end() ? 0 : earlier->second.voluntary);
    }
    threads = after.size();
    for (const auto& [thread, now] : after) {
      auto earlier = before.find(thread);
      const Switches then = earlier == before.end() ? Switches{} : earlier->second;
      Switches& into = thread == worker->pid() ? main : others;
      into.voluntary += now.voluntary - then.voluntary;
      into.involuntary += now.involuntary - then.involuntary;
    }
    state.SetIterationTime(std::chrono::duration<double>(kWindow).count());
  }
  state.counters["wakeups"] = static_cast<double>(main.voluntary + others.voluntary);
  state.counters["main_thread"] = static_cast<double>(main.voluntary);
  state.counters["other_threads"] = static_cast<double>(others.voluntary);
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["preempted"] = static_cast<double>(main.involuntary + others.involuntary);
  state.counters["control_10Hz"] = static_cast<double>(controlWakeups);
}

BENCHMARK(IdleWakeups)->Name("IdleWakeups/store")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
