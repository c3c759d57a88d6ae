// Makes two watchers and adds two paths to each, so that a test can run it under inotify limits
// of its choosing and look at what it says on standard error.

#include <cstdio>

#include "FileWatcher/FileWatcher.h"

int main(int argc, char** argv) {
  for (int round = 0; round < 2; ++round) {
    auto watcher = FileWatcher::create();
    std::printf("watcher=%s\n", watcher ? "some" : "none");
    for (int i = 1; watcher && i < argc; ++i) {
      watcher->addPath(argv[i]);
    }
  }
  return 0;
}
