#include "internal/logging/record_limiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "internal/base/testing/simulated_clock.h"
#include "internal/logging/json_handler.h"
#include "internal/logging/logger.h"
#include "internal/logging/simple_text_handler.h"
#include "internal/logging/testing/test_support.h"

namespace belmoric::logging {
namespace {

using namespace std::chrono_literals;
using Admitted = std::optional<std::uint64_t>;

// What Admit answers for `count` records of `kind` in a row, without the clock moving.
std::vector<Admitted> AdmitRun(RecordLimiter& limiter, std::string_view kind, int count) {
  std::vector<Admitted> answers;
  for (int i = 0; i < count; ++i)
    answers.push_back(limiter.Admit(kind));
  return answers;
}

TEST(RecordLimiterTest, AFloodWritesTheBurstThenOneRecordAnIntervalWithTheCount) {
  base::testing::SimulatedClock clock;
  RecordLimiter limiter({.burst = 3, .interval = 60s}, clock);
  EXPECT_EQ(AdmitRun(limiter, "failed", 5),
            (std::vector<Admitted>{0, 0, 0, std::nullopt, std::nullopt}));

  // Each later interval of the flood gets one record, saying how many were held back before it.
  clock.Advance(60s);
  EXPECT_EQ(AdmitRun(limiter, "failed", 4),
            (std::vector<Admitted>{2, std::nullopt, std::nullopt, std::nullopt}));
  clock.Advance(59s);
  EXPECT_EQ(limiter.Admit("failed"), std::nullopt) << "still within the interval";
  clock.Advance(1s);
  EXPECT_EQ(limiter.Admit("failed"), 4u);

  // An interval in which nothing was held back ends the flood: the burst is back.
  clock.Advance(60s);
  EXPECT_EQ(limiter.Admit("failed"), 0u);
  EXPECT_EQ(AdmitRun(limiter, "failed", 3), (std::vector<Admitted>{0, 0, std::nullopt}));
}

TEST(RecordLimiterTest, KindsAreCountedApart) {
  base::testing::SimulatedClock clock;
  RecordLimiter limiter({.burst = 1, .interval = 10s}, clock);
  EXPECT_EQ(limiter.Admit("a"), 0u);
  EXPECT_EQ(limiter.Admit("a"), std::nullopt);
  EXPECT_EQ(limiter.Admit("b"), 0u);
  clock.Advance(10s);
  EXPECT_EQ(limiter.Admit("b"), 0u);
  EXPECT_EQ(limiter.Admit("a"), 1u);
}

TEST(RecordLimiterTest, ABurstBelowOneStillWritesTheFirstRecord) {
  base::testing::SimulatedClock clock;
  RecordLimiter limiter({.burst = 0, .interval = 10s}, clock);
  EXPECT_EQ(limiter.Admit("a"), 0u);
  EXPECT_EQ(limiter.Admit("a"), std::nullopt);
  EXPECT_EQ(limiter.Admit("b", -1), 0u);
  EXPECT_EQ(limiter.Admit("b", -1), std::nullopt);
}

// A kind given a burst of its own keeps to it, over the interval the limiter was made with,
// and leaves the other kinds their burst.
TEST(RecordLimiterTest, AKindMayHaveABurstOfItsOwn) {
  base::testing::SimulatedClock clock;
  RecordLimiter limiter({.burst = 3, .interval = 60s}, clock);
  EXPECT_EQ(AdmitRun(limiter, "failed", 4), (std::vector<Admitted>{0, 0, 0, std::nullopt}));
  std::vector<Admitted> refused;
  for (int i = 0; i < 3; ++i)
    refused.push_back(limiter.Admit("refused", 1));
  EXPECT_EQ(refused, (std::vector<Admitted>{0, std::nullopt, std::nullopt}));
  clock.Advance(60s);
  EXPECT_EQ(limiter.Admit("refused", 1), 2u);
  EXPECT_EQ(limiter.Admit("refused", 1), std::nullopt);
  EXPECT_EQ(limiter.Admit("failed"), 1u);
}

// Both outputs write the count beside the record's own attributes, and nothing for 0.
TEST(SuppressedRecordsTest, SaysTheCountOnlyWhenThereIsOne) {
  auto text = std::make_shared<testing::MemoryWriter>();
  auto json = std::make_shared<testing::MemoryWriter>();
  const Logger text_logger(NewSimpleTextHandler(text, HandlerOptions{kLevelInfo, false}));
  const Logger json_logger(std::make_shared<JsonHandler>(json, HandlerOptions{kLevelInfo, false}));
  for (const Logger& logger : {text_logger, json_logger}) {
    logger.Warn("first", "plugin_name", "p", SuppressedRecords(0));
    logger.Warn("later", "plugin_name", "p", SuppressedRecords(7));
  }
  ASSERT_EQ(text->Writes().size(), 2u);
  EXPECT_THAT(text->Writes()[0], ::testing::EndsWith("[WARN] first plugin_name=p\n"));
  EXPECT_THAT(text->Writes()[1], ::testing::EndsWith("[WARN] later plugin_name=p suppressed=7\n"));
  ASSERT_EQ(json->Writes().size(), 2u);
  EXPECT_THAT(json->Writes()[0], ::testing::EndsWith(R"("msg":"first","plugin_name":"p"})"
                                                     "\n"));
  EXPECT_THAT(json->Writes()[1],
              ::testing::EndsWith(R"("msg":"later","plugin_name":"p","suppressed":7})"
                                  "\n"));
}

}  // namespace
}  // namespace belmoric::logging
