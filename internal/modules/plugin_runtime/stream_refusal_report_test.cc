#include "internal/modules/plugin_runtime/stream_refusal_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/simulated_clock.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class StreamRefusalReportTest : public ::testing::Test {
 protected:
  // The "refused" count of each WARN so far.
  std::vector<std::string> Reported() const {
    std::vector<std::string> counts;
    for (const auto& record : records_->RecordsOf("plugin streams refused")) {
      EXPECT_EQ(record.level, logging::kLevelWarn);
      EXPECT_EQ(logging::testing::AttrText(record, "plugin_id"), "busy.a1b2c3d4");
      EXPECT_EQ(logging::testing::AttrText(record, "limit"),
                "agent.plugin_limits.max_stream_descriptors");
      EXPECT_EQ(logging::testing::AttrText(record, "limit_value"), "512");
      EXPECT_EQ(logging::testing::AttrText(record, "reason"), "the plugin holds too many");
      counts.push_back(logging::testing::AttrText(record, "refused").value_or("none"));
    }
    return counts;
  }

  StreamRefusalReport Report() const {
    return StreamRefusalReport(logger_, "busy.a1b2c3d4",
                               "agent.plugin_limits.max_stream_descriptors", 512,
                               "the plugin holds too many");
  }

  base::testing::SimulatedClock clock_;
  base::testing::ScopedMonotonic scoped_{clock_};
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  logging::Logger logger_{records_};
};

TEST_F(StreamRefusalReportTest, OneWarnAMinuteCountsEveryRefusal) {
  StreamRefusalReport report = Report();
  report.refused();
  EXPECT_THAT(Reported(), ElementsAre("1")) << "the first refusal is said at once";
  for (int i = 0; i < 40; ++i)
    report.refused();
  clock_.Advance(30s);
  report.refused();
  EXPECT_THAT(Reported(), ElementsAre("1"));
  clock_.Advance(30s);
  EXPECT_THAT(Reported(), ElementsAre("1", "41")) << "the rest of the minute, at its end";
  clock_.Advance(5min);
  EXPECT_THAT(Reported(), ElementsAre("1", "41")) << "a quiet minute says nothing";
  report.refused();
  EXPECT_THAT(Reported(), ElementsAre("1", "41", "1"));
  EXPECT_EQ(clock_.Pending(), 0u);
}

TEST_F(StreamRefusalReportTest, ACountLeftWhenTheSessionEndsIsSaidThen) {
  {
    StreamRefusalReport report = Report();
    report.refused();
    report.refused();
    report.refused();
    clock_.Advance(10s);
  }
  EXPECT_THAT(Reported(), ElementsAre("1", "2"));
  EXPECT_EQ(clock_.Pending(), 0u) << "the timer went with the report";
}

}  // namespace
}  // namespace belmoric::plugin_runtime
