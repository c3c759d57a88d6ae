/*
 * Copies each batch of runs, adds ratio columns to the successful ones and leaves printing to
 * ConsoleReporter; baselines_ outlives each ReportRuns call, so a later implementation is divided
 * by figures kept from an earlier one.
 */
#include "RatioReporter.h"

#include <unistd.h>

#include <utility>

namespace {

// Counters compared with the baseline's, and the column their ratio goes in.
constexpr std::pair<const char*, const char*> kComparedCounters[] = {
    {"p99_us", "p99_ratio"},
    {"p999_us", "p999_ratio"},
    {"cpu_us", "cpu_ratio"},
    {"peak_rss_MiB", "rss_ratio"},
};

double secondsPerIteration(const benchmark::BenchmarkReporter::Run& run) {
  // time_type names "manual_time" or "real_time" when the benchmark chose wall time.
  const double seconds =
      run.run_name.time_type.empty() ? run.cpu_accumulated_time : run.real_accumulated_time;
  return seconds / static_cast<double>(run.iterations);
}

}  // namespace

RatioReporter::RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  std::vector<Run> annotated = runs;
  for (Run& run : annotated) {
    // Skipped before baselines_ is touched, so a failed first run leaves the baseline to the next
    // successful one, and zero iterations never become a divisor.
    if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) {
      continue;
    }
    const std::string& name = run.run_name.function_name;
    auto slash = name.rfind('/');
    // ReadXml/libplist and ReadXml/ours with args 1000 both give ReadXml/1000.
    std::string key =
        name.substr(0, slash == std::string::npos ? name.size() : slash) + "/" + run.run_name.args;
    auto& baseline = baselines_[key];
    const double seconds = secondsPerIteration(run);
    // emplace keeps an existing entry: the first run divides by itself, and 3 us against a stored
    // 2 us gives 1.5.
    run.counters["ratio"] = benchmark::Counter(seconds / baseline.emplace("", seconds).first->second);
    for (const auto& [counter, column] : kComparedCounters) {
      auto figure = run.counters.find(counter);
      if (figure == run.counters.end()) {
        continue;
      }
      const double value = figure->second.value;
      const double reference = baseline.emplace(counter, value).first->second;
      // A zero reference yields no column instead of a division by zero.
      if (reference > 0) {
        run.counters[column] = benchmark::Counter(value / reference);
      }
    }
  }
  ConsoleReporter::ReportRuns(annotated);
}
