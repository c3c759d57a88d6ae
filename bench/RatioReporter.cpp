#include "RatioReporter.h"

#include <unistd.h>

RatioReporter::RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  std::vector<Run> annotated = runs;
  for (Run& run : annotated) {
    if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) {
      continue;
    }
    const std::string& name = run.run_name.function_name;
    auto slash = name.rfind('/');
    std::string key = name.substr(0, slash == std::string::npos ? name.size() : slash) + "/" + run.run_name.args;
    double seconds = run.cpu_accumulated_time / static_cast<double>(run.iterations);
    auto baseline = baselineSeconds_.emplace(key, seconds).first;
    run.counters["ratio"] = benchmark::Counter(seconds / baseline->second);
  }
  ConsoleReporter::ReportRuns(annotated);
}
