/*
 * Tests that a plugin's output budget admits records by size until an interval's bytes are spent,
 * and that the records it turns away are summed up in one warning. The fixture builds a budget on
 * a simulated clock and wires its timer callback straight to reportIfDue, so advancing past an
 * interval's end, or calling finish, brings the report about. The first tests call admit
 * themselves; the last two go through budgetedLogger. Warnings are read back from the module
 * output and admitted records from the root output, which keeps the two counts apart.
 */
#include "internal/modules/plugin_runtime/output/output_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/testing/simulated_clock.h"
#include "internal/logging/component_filter.h"
#include "internal/logging/drop_floor.h"
#include "internal/logging/testing/scoped_default_logger.h"
#include "internal/modules/plugin_runtime/output/testing/output_test_support.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::AttrAs;
using testing::RecordingLoggers;

// Must stay the same as the message the budget logs: if the texts went apart, the checks that
// expect no report would pass without proving anything.
constexpr std::string_view kReport = "plugin output over budget; records dropped";

class OutputBudgetTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  // A budget whose timer reports at once, as the plugin's reader does once the timer wakes it.
  std::shared_ptr<PluginOutputBudget> Budget(std::size_t bytes) {
    // The callback is needed to construct the budget, yet has to reach that same budget, so it
    // captures a holder that is filled in afterwards. The holder keeps a weak pointer because a
    // shared one would make the budget own itself through its callback and never be destroyed.
    auto reader = std::make_shared<std::weak_ptr<PluginOutputBudget>>();
    auto budget = std::make_shared<PluginOutputBudget>(
        OutputBudgetLimit{bytes, 60s}, "chatty", "chatty.Ab3dE5gH", loggers_.module, [reader] {
          if (auto budget = reader->lock()) budget->reportIfDue();
        });
    *reader = budget;
    return budget;
  }
  std::vector<logging::Record> Reports() const {
    return loggers_.module_output->WithMessage(kReport);
  }
  // The pair is records first, then bytes. A missing attribute reads as 0, so a report without its
  // counts fails the comparisons below.
  static std::pair<std::uint64_t, std::uint64_t> Dropped(const logging::Record& report) {
    return {AttrAs<std::uint64_t>(report.attrs, "dropped_records").value_or(0),
            AttrAs<std::uint64_t>(report.attrs, "dropped_bytes").value_or(0)};
  }

  RecordingLoggers loggers_;
};

TEST_F(OutputBudgetTest, WhatFitsAnIntervalPassesAndOneWarnAtItsEndCountsTheRest) {
  auto budget = Budget(100);
  EXPECT_TRUE(budget->admit(40));
  Advance(30s);
  EXPECT_TRUE(budget->admit(40));
  // 40 + 40 are spent, so 30 would make 110 and is dropped without being charged. That leaves room
  // for the 20, which fills the budget to exactly 100.
  EXPECT_FALSE(budget->admit(30));
  EXPECT_TRUE(budget->admit(20)) << "a smaller record that still fits";
  EXPECT_FALSE(budget->admit(1));
  Advance(29s);
  EXPECT_TRUE(Reports().empty());

  Advance(1s);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  const logging::Record& report = reports[0];
  EXPECT_EQ(report.level, logging::kLevelWarn);
  // The two refused records, of 30 and 1 bytes.
  EXPECT_EQ(Dropped(report), std::make_pair(std::uint64_t{2}, std::uint64_t{31}));
  EXPECT_EQ(AttrAs<std::string>(report.attrs, "plugin_name"), "chatty");
  EXPECT_EQ(AttrAs<std::string>(report.attrs, "plugin_id"), "chatty.Ab3dE5gH");
  EXPECT_EQ(AttrAs<std::string>(report.attrs, "limit"),
            "agent.plugin_limits.stderr_bytes_per_interval");
  EXPECT_EQ(AttrAs<std::uint64_t>(report.attrs, "limit_bytes"), 100u);

  // The next interval begins with the next record, whole, and an interval that drops nothing
  // says nothing.
  Advance(5min);
  EXPECT_TRUE(budget->admit(100));
  EXPECT_FALSE(budget->admit(7));
  Advance(59s);
  EXPECT_EQ(Reports().size(), 1u);
  Advance(1s);
  reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(Dropped(reports[1]), std::make_pair(std::uint64_t{1}, std::uint64_t{7}));
  // This record opens a third interval; nothing is dropped in it, so its end two minutes later
  // adds no report.
  EXPECT_TRUE(budget->admit(60));
  Advance(2min);
  EXPECT_EQ(Reports().size(), 2u);
}

// Intervals begin at seconds 0, 60 and 120. Of the 600 records offered, 6 pass and 594 are
// dropped: 238, 238 and, in the unfinished third interval, 118.
TEST_F(OutputBudgetTest, AFloodIsReportedOnceAnIntervalAndItsEndAtOnce) {
  auto budget = Budget(10);
  std::uint64_t offered = 0;
  for (int second = 0; second < 150; ++second) {
    for (int i = 0; i < 4; ++i, ++offered)
      (void)budget->admit(5);
    Advance(1s);
  }
  // Two records of each interval fit; what the last interval dropped is reported at the end.
  EXPECT_EQ(Reports().size(), 2u);
  budget->finish();
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 3u);
  std::uint64_t dropped = 0;
  for (const auto& report : reports)
    dropped += Dropped(report).first;
  EXPECT_EQ(dropped, offered - 3 * 2);
  Advance(10min);
  EXPECT_EQ(Reports().size(), 3u) << "nothing is reported twice";
}

TEST_F(OutputBudgetTest, TheEndOfAnOutputThatDroppedNothingSaysNothing) {
  auto budget = Budget(10);
  // A record of exactly the budget's size fits, so nothing counts as dropped.
  EXPECT_TRUE(budget->admit(10));
  budget->finish();
  // Goes past the interval's end as well, to show that no timer left over from the admitted record
  // reports after finish.
  Advance(2min);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(OutputBudgetTest, TheBudgetedLoggerWritesTheRecordsThatFit) {
  auto budget = Budget(20);
  const logging::Logger logger = budgetedLogger(loggers_.root, budget);
  // The message, the key, "=" and a blank, the value: 7 + 9 + 2 + 1 bytes.
  logger.Info("0123456", "plugin_id", "x");
  // Costs 19 bytes like the first, but only 1 of the 20 is left, so it is dropped while the
  // one-byte "z" after it still passes.
  logger.Info("0123456", "plugin_id", "y");
  logger.Info("z");
  const auto written = loggers_.root_output->Records();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(recordBytes(written[0]), 19u);
  EXPECT_EQ(written[1].message, "z") << "the byte left";
  budget->finish();
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(Dropped(reports[0]), std::make_pair(std::uint64_t{1}, std::uint64_t{19}));
}

// A plugin whose DEBUG chatter its component's level drops keeps its budget for the records that
// are written, also while another component's entry lets DEBUG records into the chain.
TEST_F(OutputBudgetTest, RecordsTheLevelsDropCostNothing) {
  logging::Config config;
  config.Level = "info";
  config.Components = {{"agent-core:bus", "debug"}};
  const auto chain = logging::NewComponentFilterHandler(loggers_.root_output, config);
  // With this chain as the default logger the drop floor is DEBUG, as asserted next. The chatter
  // therefore gets past the floor, and only its own component's level can turn it away before it
  // is charged.
  logging::testing::ScopedDefaultLogger installed(chain);
  ASSERT_EQ(logging::DropFloor(), logging::kLevelDebug);
  auto budget = Budget(100);
  const logging::Logger logger = budgetedLogger(logging::Logger(chain), budget);

  // 66 + "component", "=", a blank and "chatty": 83 of the 100 bytes, were it charged.
  const std::string chatter(66, 'd');
  for (int i = 0; i < 20; ++i)
    logger.Debug(chatter, "component", "chatty");
  // Costs 7 + 9 + 2 + 6 = 24 bytes. Had even one chatter line been charged, only 17 would be left
  // and this record would be lost.
  logger.Error("trouble", "component", "chatty");
  logger.Debug("bus detail", "component", "agent-core:bus");

  EXPECT_TRUE(loggers_.root_output->WithMessage(chatter).empty());
  EXPECT_EQ(loggers_.root_output->WithMessage("trouble").size(), 1u);
  EXPECT_EQ(loggers_.root_output->WithMessage("bus detail").size(), 1u)
      << "a record the levels let through is charged and written";
  // finish reports whatever was dropped so far, so silence here shows that the 20 chatter records
  // were not counted as dropped either.
  budget->finish();
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
}  // namespace belmoric::plugin_runtime
