#pragma once

#include <cstdio>
#include <cstring>

namespace kt::test {

// VmHWM from /proc/self/status, in KiB: this process's own peak resident size. Unlike the rusage
// a parent collects, it does not count what the parent had resident when it started us, and a
// forked child stops sharing it once the mark is reset (/proc/self/clear_refs). -1 when unknown.
inline long peakResidentKib() {
  long peak = -1;
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) {
        std::sscanf(line + 6, "%ld", &peak);
      }
    }
    std::fclose(status);
  }
  return peak;
}

}  // namespace kt::test
