#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// The console table with more counters: "ratio", each run's time over that of the first
// implementation run for the same operation and size. CPU time, like the rate counters, so that a
// busy machine disturbs it less; wall time for benchmarks that time themselves (UseManualTime,
// UseRealTime: the work happens in other processes, or waiting is what they measure). Benchmarks
// are named "<operation>/<implementation>/<size>"; the implementation registered first for an
// operation is its baseline (ratio 1), so register the reference implementation before ours.
//
// Some figures are not times: the counters named in kComparedCounters (RatioReporter.cpp) get a
// ratio column of their own against the baseline's counter of the same name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Counters in columns; colours only on a terminal.
  RatioReporter();
  void ReportRuns(const std::vector<Run>& runs) override;

 private:
  // By "<operation>/<size>", then by figure: "" for the time, else the counter's name.
  std::map<std::string, std::map<std::string, double>> baselines_;
};
