#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// The console table with one more counter, "ratio": each run's CPU time over that of the first
// implementation run for the same operation and size (CPU time, like the rate counters, so that
// a busy machine disturbs it less). Benchmarks are named
// "<operation>/<implementation>/<size>"; the implementation registered first for an operation
// is its baseline (ratio 1), so register the reference implementation before ours.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Counters in columns; colours only on a terminal.
  RatioReporter();
  void ReportRuns(const std::vector<Run>& runs) override;

 private:
  std::map<std::string, double> baselineSeconds_;  // by "<operation>/<size>"
};
