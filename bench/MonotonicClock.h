#pragma once

#include <time.h>

#include <cstdint>

// CLOCK_MONOTONIC in nanoseconds: one clock for every process of the machine, so a time taken in
// one process can be subtracted from a time taken in another.
inline std::int64_t monotonicNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}
