// Runs the registered benchmarks and then prints, for each pair (ours, OpenSSL's
// counterpart), OpenSSL's median time over ours: above 1 means we are faster.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace qzbench {

// Colour only on a terminal: a reporter of our own would otherwise colour its
// output whatever --benchmark_color says.
inline benchmark::ConsoleReporter::OutputOptions ConsoleOptions() {
  return isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_Defaults
                                    : benchmark::ConsoleReporter::OO_Tabular;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(ConsoleOptions()) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions take the median; a single run stands for itself.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times_;
};

using Pairs = std::vector<std::pair<const char*, const char*>>;

inline int Main(int argc, char** argv, const Pairs& pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-34s %-34s %s\n", "ours", "OpenSSL", "OpenSSL time / our time");
  for (const auto& [ours, theirs] : pairs) {
    const auto a = reporter.times_.find(ours), b = reporter.times_.find(theirs);
    if (a == reporter.times_.end() || b == reporter.times_.end()) continue;
    std::printf("%-34s %-34s %.2fx\n", ours, theirs, b->second / a->second);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace qzbench
