// Runs the registered benchmarks and then prints, for each pair (ours, OpenSSL's
// counterpart), OpenSSL's median time over ours: above 1 means we are faster;
// and, for each benchmark run from 1 and from 2 threads, the throughput of 2
// over that of 1 (2.00x is perfect scaling on 2 cores).
#pragma once

#include <cstdio>
#include <functional>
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
      // Runs registered with Threads() time the wall clock per iteration of all
      // their threads together.
      if (run.run_name.threads.empty()) {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        cpu_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      } else {
        threaded_[{run.run_name.function_name, run.threads}] = run.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_;  // the same benchmarks' CPU time
  std::map<std::pair<std::string, int>, double> threaded_;
};

using Pairs = std::vector<std::pair<const char*, const char*>>;
// Given the median CPU time of each benchmark by name, prints more after the
// ratios.
using After = std::function<void(const std::map<std::string, double>&)>;

inline int Main(int argc, char** argv, const Pairs& pairs, const After& after = nullptr) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-34s %-34s %s\n", "ours", "OpenSSL", "OpenSSL time / our time");
  for (const auto& [ours, theirs] : pairs) {
    const auto a = reporter.times_.find(ours), b = reporter.times_.find(theirs);
    if (a == reporter.times_.end() || b == reporter.times_.end()) continue;
    std::printf("%-34s %-34s %.2fx\n", ours, theirs, b->second / a->second);
  }
  bool header = false;
  for (const auto& [key, time] : reporter.threaded_) {
    const auto two = reporter.threaded_.find({key.first, 2});
    if (key.second != 1 || two == reporter.threaded_.end()) continue;
    if (!header) std::printf("\n%-69s %s\n", "", "throughput of 2 threads / of 1");
    header = true;
    std::printf("%-69s %.2fx\n", key.first.c_str(), time / two->second);
  }
  if (after) after(reporter.cpu_);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qzbench
