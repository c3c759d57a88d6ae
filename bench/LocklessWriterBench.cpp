// What a program that shares the preferences file but takes no writers' lock can lose to the
// store. A store in a worker saves without pause (a key of its own set anew before each save);
// this program meanwhile replaces the file whole, as plistlib or any editor that writes a
// temporary file and renames it would: read, set a key of its own, write, rename. Before each of
// its writes it looks whether its previous value still stands; one that does not was undone by
// a save that had checked the file just before the replacement and renamed just after it. The
// store merges every replacement it sees in time, so what is left is that window.
//
//   LocklessWriter/undone   writes, undone (how many of them a save undid) and undone_pct
//
// A measurement of the window, not a target: with writers that take the lock, nothing is lost
// (the tests show that).
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "BenchStore.h"
#include "Foundation/RunLoop.h"
#include "LibplistPeer.h"
#include "PreferencesDocument.h"
#include "ScratchHome.h"
#include "WorkerProcess.h"

namespace {

using Store = com_KelTorn_PreferencesFile_VAKm;

constexpr int kOutsideWrites = 5000;
constexpr std::chrono::seconds kHangGuard{120};
constexpr const char* kOutsideKey = "Outside";

// The store's side: saves as fast as it can until told to stop, a turn of the main loop between
// saves so that its reloads run as they would in the pane. Sends 1 once bound, then how many
// saves it made.
int saveWithoutPause(const ScratchHome& home, MessageChannel& line) {
  Store::Ref store = bindBenchStore(home);
  if (!store || !line.send(1)) {
    return 1;
  }
  std::int64_t saves = 0;
  // Until a word arrives from the benchmark program, or it has gone.
  pollfd told{line.descriptor(), POLLIN, 0};
  while (::poll(&told, 1, 0) == 0) {
    if (auto prefs = store->prefs()) {
      prefs->setObject(PlistValue(saves), "Saver");
    }
    if (store->saveReportingResult()) {
      ++saves;
    }
    kt::RunLoop::main().runOnce(std::chrono::milliseconds(0));
  }
  return line.send(saves) ? 0 : 1;
}

// The value of the outside writer's key in the file, or 0 when it has none.
std::uint64_t outsideValue(plist_t root) {
  plist_t node = plist_dict_get_item(root, kOutsideKey);
  if (!node || plist_get_node_type(node) != PLIST_UINT) {
    return 0;
  }
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return value;
}

void LocklessWriter(benchmark::State& state) {
  auto home = ScratchHome::create();
  if (!home) {
    state.SkipWithError("no scratch HOME");
    return;
  }
  const std::string path = home->preferencesPath(kBenchBrand);
  PreferencesDocument(10).writeTo(path);
  auto saver = WorkerProcess::start([&](MessageChannel& line) { return saveWithoutPause(*home, line); });
  if (!saver || !saver->channel().receive(kHangGuard)) {
    state.SkipWithError("the store did not bind");
    return;
  }

  int undone = 0;
  int written = 0;
  for (auto _ : state) {
    for (std::uint64_t value = 1; value <= kOutsideWrites; ++value) {
      LibplistPeer::OwnedPlist root = LibplistPeer::readDictionary(path);
      if (!root) {
        continue;
      }
      if (written > 0 && outsideValue(root.get()) != value - 1) {
        ++undone;
      }
      plist_dict_set_item(root.get(), kOutsideKey, plist_new_uint(value));
      if (!LibplistPeer::save(root.get(), path)) {
        state.SkipWithError("the outside write failed");
        return;
      }
      written = static_cast<int>(value);
    }
  }
  saver->channel().send(0);
  auto saves = saver->channel().receive(kHangGuard);
  if (saver->finish(kHangGuard) != 0 || !saves) {
    state.SkipWithError("the store's saves failed");
    return;
  }
  // The last write is judged after the store has had its turn at it.
  if (LibplistPeer::OwnedPlist root = LibplistPeer::readDictionary(path);
      !root || outsideValue(root.get()) != static_cast<std::uint64_t>(written)) {
    ++undone;
  }
  state.counters["writes"] = written;
  state.counters["store_saves"] = static_cast<double>(*saves);
  state.counters["undone"] = undone;
  state.counters["undone_pct"] = 100.0 * undone / std::max(written, 1);
}

}  // namespace

BENCHMARK(LocklessWriter)->Name("LocklessWriter/undone")->Unit(benchmark::kMillisecond)->Iterations(1);
