/*
 * Checks the ratio table by feeding hand-made runs to a RatioReporter, with no benchmark actually
 * run. Each reporter test points the output at a string stream, reports its runs, clears the
 * console table from the stream and then compares what PrintRatios writes. Three tests cover
 * times, counters and repeated runs; the last two cover the splitting of run names.
 */
#include "bench/common/ratio_reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <utility>
#include <vector>

namespace belmoric::bench {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The seconds are the total over all iterations: 1e-6 with 10 iterations stands for 100 ns each.
// Repetitions is set to 1 because the reporter skips single runs of a repeated benchmark.
benchmark::BenchmarkReporter::Run timedRun(const std::string& function, const std::string& args,
                                           double seconds, benchmark::IterationCount iterations,
                                           benchmark::TimeUnit unit = benchmark::kNanosecond) {
  benchmark::BenchmarkReporter::Run run;
  run.run_name.function_name = function;
  run.run_name.args = args;
  run.real_accumulated_time = seconds;
  run.iterations = iterations;
  run.time_unit = unit;
  run.repetitions = 1;
  return run;
}

// "BM_Direct/64" -> case "64", impl "Direct".
std::optional<RunSlot> byFunction(const std::string& run_name) {
  std::vector<std::string> parts = NameParts(run_name);
  // Any other number of parts gives no slot, which is how the run named "unclassified" is kept out
  // of the table.
  if (parts.size() != 2) return std::nullopt;
  // Drops the first three characters without looking at them, so function names in these tests
  // have to start with "BM_".
  return RunSlot{parts[1], parts[0].substr(3)};
}

// A leading newline gives an empty first line, so in PrintRatios' output index 0 is blank, 1 is
// the heading and the cases start at 2.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

TEST(RatioReporterTest, ComparesEachCaseWithItsBaselineInNanoseconds) {
  RatioReporter reporter(byFunction, {.baseline = "Direct", .others = {"Module", "Plugin"}});
  std::ostringstream console;
  reporter.SetOutputStream(&console);
  reporter.SetErrorStream(&console);

  // 100 ns and 250 ns per iteration; the plugin run is reported in microseconds.
  auto failed = timedRun("BM_Plugin", "4096", 1, 1);
  // Its time is set, but a run marked as failed must leave its slot empty, which the table shows
  // as 0.0.
  failed.error_occurred = true;
  reporter.ReportRuns(
      {timedRun("BM_Direct", "64", 1e-6, 10), timedRun("BM_Module", "64", 2.5e-6, 10),
       timedRun("BM_Plugin", "64", 1e-5, 10, benchmark::kMicrosecond),
       timedRun("BM_Direct", "4096", 4e-6, 10), failed, timedRun("unclassified", "", 1, 1)});
  // ReportRuns has already written the usual console table to this stream; without clearing it the
  // line count below would be wrong.
  console.str("");
  reporter.PrintRatios();

  // Cases are ordered as strings, not as numbers, so "4096" comes before "64".
  EXPECT_THAT(reporter.Cases(), ElementsAre("4096", "64"));
  // 1e-5 seconds over 10 iterations is 1000 ns, although the run asks to be reported in
  // microseconds.
  EXPECT_DOUBLE_EQ(reporter.Figure("64", "Plugin"), 1000.0);
  EXPECT_EQ(reporter.Figure("4096", "Plugin"), 0.0);
  const std::vector<std::string> table = lines(console.str());
  ASSERT_EQ(table.size(), 4u) << console.str();
  EXPECT_THAT(table[1], HasSubstr("Direct ns"));
  EXPECT_THAT(table[1], HasSubstr("Plugin x"));
  EXPECT_EQ(table[2],
            "4096          400.0            0.0           0.00            0.0           0.00");
  // The multiples are 250 / 100 = 2.50 and 1000 / 100 = 10.00. The spacing is part of the check,
  // so a change of column width breaks these two comparisons.
  EXPECT_EQ(table[3],
            "64            100.0          250.0           2.50         1000.0          10.00");
  EXPECT_THAT(console.str(), Not(HasSubstr("unclassified")));
}

TEST(RatioReporterTest, ComparesACounterWhenAsked) {
  RatioReporter reporter(
      byFunction,
      {.baseline = "Nng", .others = {"Bus"}, .counter = "items_per_second", .unit = "/s"});
  std::ostringstream console;
  reporter.SetOutputStream(&console);
  // Both runs take the same time, so a reporter that compared times by mistake would show a
  // multiple of 1.00.
  auto nng = timedRun("BM_Nng", "64", 1, 10);
  nng.counters["items_per_second"] = benchmark::Counter(2000);
  nng.counters["dropped"] = benchmark::Counter(3);
  auto bus = timedRun("BM_Bus", "64", 1, 10);
  bus.counters["items_per_second"] = benchmark::Counter(5000);
  reporter.ReportRuns({nng, bus});

  EXPECT_DOUBLE_EQ(reporter.Figure("64", "Bus"), 5000.0);
  EXPECT_DOUBLE_EQ(reporter.Counter("64", "Nng", "dropped"), 3.0);
  // This run has a slot but no such counter, which has to read as 0 just as a missing slot does.
  EXPECT_EQ(reporter.Counter("64", "Bus", "dropped"), 0.0);
  console.str("");
  reporter.PrintRatios();
  // 5000 / 2000 = 2.50; for a rate, a multiple above 1 means faster than the baseline.
  EXPECT_THAT(lines(console.str()).back(), HasSubstr("5000.0           2.50"));
}

// What a repeated benchmark reports: each repetition, then its aggregates.
std::vector<benchmark::BenchmarkReporter::Run> repeatedRuns(const std::string& function,
                                                            std::vector<double> seconds,
                                                            double median, double mean) {
  std::vector<benchmark::BenchmarkReporter::Run> runs;
  for (double each : seconds) {
    runs.push_back(timedRun(function, "64", each, 10));
    // A value above 1 is what tells the reporter to ignore this run and wait for the median.
    runs.back().repetitions = static_cast<std::int64_t>(seconds.size());
  }
  // Both aggregates are reported so that the test also shows the mean being ignored.
  for (const auto& [name, value] : {std::pair{"mean", mean}, {"median", median}}) {
    auto aggregate = timedRun(function, "64", value, 10);
    aggregate.run_type = benchmark::BenchmarkReporter::Run::RT_Aggregate;
    aggregate.aggregate_name = name;
    aggregate.repetitions = static_cast<std::int64_t>(seconds.size());
    runs.push_back(aggregate);
  }
  return runs;
}

TEST(RatioReporterTest, ComparesTheMediansOfRepeatedRuns) {
  RatioReporter reporter(byFunction, {.baseline = "Direct", .others = {"Module"}});
  std::ostringstream console;
  reporter.SetOutputStream(&console);
  // The last repetition of each is its slowest; the mean is pulled far off by one bad run.
  reporter.ReportRuns(repeatedRuns("BM_Direct", {1e-6, 1.1e-6, 9e-6}, 1.1e-6, 3.7e-6));
  reporter.ReportRuns(repeatedRuns("BM_Module", {2.2e-6, 2e-6, 8e-6}, 2.2e-6, 4.1e-6));

  EXPECT_THAT(reporter.Cases(), ElementsAre("64"));
  // 1.1e-6 seconds over 10 iterations is 110 ns. Had the last repetition counted, this would be
  // 900, and with the mean 370.
  EXPECT_DOUBLE_EQ(reporter.Figure("64", "Direct"), 110.0);
  EXPECT_DOUBLE_EQ(reporter.Figure("64", "Module"), 220.0);
  console.str("");
  reporter.PrintRatios();
  EXPECT_THAT(lines(console.str()).back(), HasSubstr("220.0           2.00"));
}

TEST(NamePartsTest, SplitsAtEverySlash) {
  EXPECT_THAT(NameParts("BM_Module/64/threads:4"), ElementsAre("BM_Module", "64", "threads:4"));
  EXPECT_THAT(NameParts("BM_Solo"), ElementsAre("BM_Solo"));
  // Doubled and trailing slashes give empty parts; none are merged or dropped.
  EXPECT_THAT(NameParts("a//b/"), ElementsAre("a", "", "b", ""));
}

TEST(CaseThenImplSlotTest, CaseIsTheFirstPartWithTheRestAndImplTheSecond) {
  // The rows cover names with and without the "BM_" prefix, with and without further parts, both
  // timing suffixes, and a name too short to have an implementation.
  const struct {
    const char* name;
    std::optional<std::pair<std::string, std::string>> slot;
  } cases[] = {
      {"BM_RoundTrip/raw/real_time", std::pair{"RoundTrip", "raw"}},
      {"BM_UnaryRoundTrip/stdio/65536/real_time", std::pair{"UnaryRoundTrip 65536", "stdio"}},
      {"BM_Publish/deployed/1024/manual_time", std::pair{"Publish 1024", "deployed"}},
      {"fanout/socket/subs:8/bytes:64/real_time", std::pair{"fanout subs:8/bytes:64", "socket"}},
      {"BM_Solo", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slot = CaseThenImplSlot(c.name);
    // Stops the test if only one side has a slot, so that the comparisons below never read an
    // empty optional; rows where neither has one are done here.
    ASSERT_EQ(slot.has_value(), c.slot.has_value());
    if (!slot) continue;
    EXPECT_EQ(slot->kase, c.slot->first);
    EXPECT_EQ(slot->impl, c.slot->second);
  }
}

}  // namespace
}  // namespace belmoric::bench
