/*
 * Sorts finished benchmark runs into a table by case and implementation, then prints each
 * implementation's figure beside its multiple of a baseline. ReportRuns fills the table while the
 * benchmarks run, asking the classifier given at construction where each run belongs. The printing
 * and lookup methods only read it, so they are of use once the runs are done. A slot that was
 * never filled reads as 0, not as an error. CaseThenImplSlot is a ready-made classifier built on
 * NameParts.
 */
#include "bench/common/ratio_reporter.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>

namespace belmoric::bench {
namespace {

constexpr std::size_t kFigureWidth = 14;

}  // namespace

RatioReporter::RatioReporter(RunClassifier classify, RatioColumns columns)
    : classify_(std::move(classify)), columns_(std::move(columns)) {}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.error_occurred) continue;
    std::string name;
    if (run.run_type == Run::RT_Aggregate) {
      // Of repeated runs only their median counts, under the name of the runs it stands for.
      if (run.aggregate_name != "median") continue;
      // benchmark_name() would append the aggregate's name, and "_median" would end up in the case
      // or implementation.
      name = run.run_name.str();
    } else {
      // Single repetitions are skipped because their median arrives as a run of its own; a run
      // without iterations measured nothing.
      if (run.iterations == 0 || run.repetitions > 1) continue;
      name = run.benchmark_name();
    }
    std::optional<RunSlot> slot = classify_(name);
    if (!slot) continue;
    // Creates the slot on first use. A later run with the same case and implementation overwrites
    // its values.
    Measured& measured = slots_[slot->kase][slot->impl];
    for (const auto& [name, counter] : run.counters)
      measured.counters[name] = counter.value;
    if (columns_.counter.empty()) {
      // The adjusted time is per iteration in the run's own unit. 1 microsecond becomes 1 * 1e9 /
      // 1e6 = 1000 nanoseconds.
      measured.figure =
          run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
    } else if (auto it = measured.counters.find(columns_.counter); it != measured.counters.end()) {
      measured.figure = it->second;
    }
  }
}

void RatioReporter::PrintRatios() const {
  // The length of the heading "case", so the column is never narrower than its head.
  std::size_t case_width = 4;
  for (const auto& [kase, impls] : slots_)
    case_width = std::max(case_width, kase.size());

  std::ostream& out = GetOutputStream();
  out << fmt::format("\n{:<{}} {:>{}}", "case", case_width, columns_.baseline + " " + columns_.unit,
                     kFigureWidth);
  for (const std::string& other : columns_.others) {
    out << fmt::format(" {:>{}} {:>{}}", other + " " + columns_.unit, kFigureWidth, other + " x",
                       kFigureWidth);
  }
  out << "\n";

  for (const auto& [kase, impls] : slots_) {
    // A case without a baseline figure still gets its line, with 0.00 as each multiple.
    const double baseline = Figure(kase, columns_.baseline);
    out << fmt::format("{:<{}} {:>{}.1f}", kase, case_width, baseline, kFigureWidth);
    for (const std::string& other : columns_.others) {
      const double figure = Figure(kase, other);
      out << fmt::format(" {:>{}.1f} {:>{}.2f}", figure, kFigureWidth,
                         baseline > 0 ? figure / baseline : 0.0, kFigureWidth);
    }
    out << "\n";
  }
  out.flush();
}

std::vector<std::string> RatioReporter::Cases() const {
  std::vector<std::string> cases;
  for (const auto& [kase, impls] : slots_)
    cases.push_back(kase);
  return cases;
}

const RatioReporter::Measured* RatioReporter::Find(const std::string& kase,
                                                   const std::string& impl) const {
  // Uses find, not operator[], so that asking for an absent slot does not add an empty one.
  auto found_case = slots_.find(kase);
  if (found_case == slots_.end()) return nullptr;
  auto found = found_case->second.find(impl);
  return found == found_case->second.end() ? nullptr : &found->second;
}

double RatioReporter::Figure(const std::string& kase, const std::string& impl) const {
  const Measured* measured = Find(kase, impl);
  return measured ? measured->figure : 0;
}

double RatioReporter::Counter(const std::string& kase, const std::string& impl,
                              const std::string& counter) const {
  const Measured* measured = Find(kase, impl);
  if (!measured) return 0;
  auto it = measured->counters.find(counter);
  return it == measured->counters.end() ? 0 : it->second;
}

std::vector<std::string> NameParts(const std::string& run_name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = run_name.find('/', start);
    // For the last part slash is npos, and substr cuts the overlong length at the end of the
    // string.
    parts.push_back(run_name.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

std::optional<RunSlot> CaseThenImplSlot(const std::string& run_name) {
  std::vector<std::string> parts = NameParts(run_name);
  if (parts.size() < 2) return std::nullopt;
  std::string kase = parts[0].starts_with("BM_") ? parts[0].substr(3) : parts[0];
  std::string rest;
  // Starts after the case and implementation. The parts kept are joined with slashes again, and a
  // space sets them off from the case's first word.
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (parts[i] == "real_time" || parts[i] == "manual_time") continue;
    rest += (rest.empty() ? "" : "/") + parts[i];
  }
  if (!rest.empty()) kase += " " + rest;
  return RunSlot{std::move(kase), parts[1]};
}

}  // namespace belmoric::bench
