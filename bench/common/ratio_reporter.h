#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace belmoric::bench {

// Where a run belongs in the ratio table: the case it measures and the implementation that ran
// it.
struct RunSlot {
  std::string kase;
  std::string impl;
};

// The slot of a run, from its name ("BM_Module/64/threads:4"); none leaves the run out.
using RunClassifier = std::function<std::optional<RunSlot>(const std::string& run_name)>;

// What the ratio table compares.
struct RatioColumns {
  // The implementation every other one is measured against.
  std::string baseline{};
  // The implementations compared with it, in the order of their columns.
  std::vector<std::string> others{};
  // The figure compared: the time per iteration in nanoseconds when empty, else the counter of
  // this name ("items_per_second").
  std::string counter{};
  // Printed after each implementation's name in the column heads ("ns", "/s"); times are in
  // nanoseconds whatever unit the benchmark reports in.
  std::string unit = "ns";
};

// The usual console table while the runs finish, then, from PrintRatios, one line per case with
// the baseline's figure and each other implementation's figure and its multiple of the baseline,
// all measured in the same run. Runs that failed are left out; of repeated runs only the median
// counts.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  RatioReporter(RunClassifier classify, RatioColumns columns);

  void ReportRuns(const std::vector<Run>& runs) override;

  void PrintRatios() const;

  // The cases seen, in name order.
  std::vector<std::string> Cases() const;
  // The compared figure of one slot; 0 when it was not measured.
  double Figure(const std::string& kase, const std::string& impl) const;
  // A counter of one slot; 0 when it was not measured or has no such counter.
  double Counter(const std::string& kase, const std::string& impl,
                 const std::string& counter) const;

 private:
  struct Measured {
    double figure = 0;
    std::map<std::string, double> counters;
  };
  const Measured* Find(const std::string& kase, const std::string& impl) const;

  RunClassifier classify_;
  RatioColumns columns_;
  std::map<std::string, std::map<std::string, Measured>> slots_;
};

// The parts of a run name between its slashes ("BM_Module/64/threads:4" -> BM_Module, 64,
// threads:4).
std::vector<std::string> NameParts(const std::string& run_name);

// The slot of a run named "<case>/<impl>[/<more>...]" ("BM_RoundTrip/raw/64/real_time" -> case
// "RoundTrip 64", impl "raw"): a leading "BM_" and the "real_time" or "manual_time" part (how the
// time was taken) are left out of the case.
std::optional<RunSlot> CaseThenImplSlot(const std::string& run_name);

}  // namespace belmoric::bench
