#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "FileWatcher/FileWatcher.h"
#include "test_support.h"

using namespace kt::test;

namespace {

struct DeletionCounter : FileWatcherDelegate {
  int deleted = 0;
  void watcherObservedChange(FileWatcher&, FileChangeKind kind, const std::string&) override {
    if (kind == FileChangeKind::Deleted) {
      ++deleted;
    }
  }
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRounds = 100;
#else
constexpr int kRounds = 500;
#endif

}  // namespace

// Fault caught: a file replaced between opening it and placing the kernel's watch on it leaves a
// watch on a file that is already gone, so its deletion is never reported and the path is never
// followed again.
TEST(FileWatcherRace, AddPathWhileTheFileIsBeingReplacedStillReportsTheDeletion) {
  TempDir dir;
  std::string path = dir / "prefs.plist";
  writeFile(path, "x");
  std::atomic<bool> stop{false};
  std::thread replacer([&] {
    std::string temp = dir / "prefs.plist.tmp";
    while (!stop.load()) {
      writeFile(temp, "y");
      ::rename(temp.c_str(), path.c_str());
    }
  });

  auto watcher = FileWatcher::create();
  ASSERT_NE(watcher, nullptr);
  auto counter = std::make_shared<DeletionCounter>();
  watcher->setDelegate(counter);
  int unreported = 0;
  for (int round = 0; round < kRounds; ++round) {
    int before = counter->deleted;
    watcher->removePath(path);
    watcher->addPath(path);
    // The replacer never pauses, so every watch sees its file replaced within moments.
    if (!waitUntil([&] { return counter->deleted > before; }, hangGuard(std::chrono::seconds(2)))) {
      ++unreported;
    }
  }
  stop.store(true);
  replacer.join();
  EXPECT_EQ(unreported, 0) << "watches whose file's replacement was never reported";
}
