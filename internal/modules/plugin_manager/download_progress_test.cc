/*
 * Runs DownloadProgress on simulated time and reads its reports back from a recording handler.
 * Each test feeds chunks between clock steps, then checks how many records exist and which byte
 * counts they carry.
 */
#include "internal/modules/plugin_manager/download_progress.h"

#include <gtest/gtest.h>

#include "internal/base/testing/simulated_clock.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"

namespace belmoric::plugin_manager {
namespace {

using namespace std::chrono_literals;
using logging::testing::AttrText;

class DownloadProgressTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  std::vector<logging::Record> Reports() const {
    return records_->RecordsOf("plugin package download progress");
  }

  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
};

TEST_F(DownloadProgressTest, ReportsAtMostOncePerIntervalAndNeverWithinTheFirst) {
  DownloadProgress progress(logging::Logger(records_), "alpha", "1.2", 5s);
  progress.Announced(1000);
  progress.Received(100);
  Advance(4s);
  // At 4s the 5s interval is still open, so this chunk only adds to the sum.
  progress.Received(100);
  EXPECT_TRUE(Reports().empty());

  // The clock now stands exactly at the due time, which already counts as due: the report shows
  // 300 bytes. The next one is due at 10s, so the chunk at 6s stays silent.
  Advance(1s);
  progress.Received(100);
  Advance(1s);
  progress.Received(100);
  ASSERT_EQ(Reports().size(), 1u);
  const logging::Record first = Reports()[0];
  EXPECT_EQ(first.level, logging::kLevelInfo);
  EXPECT_EQ(AttrText(first, "plugin"), "alpha");
  EXPECT_EQ(AttrText(first, "version"), "1.2");
  EXPECT_EQ(AttrText(first, "received_bytes"), "300");
  EXPECT_EQ(AttrText(first, "total_bytes"), "1000");

  // Nothing arrived for a while: the next chunk reports at once, and the interval starts again.
  Advance(20s);
  // At 26s the sum is 400 + 50 = 450. The next report moves to 31s, which keeps the chunk at 30s
  // silent.
  progress.Received(50);
  Advance(4s);
  progress.Received(50);
  ASSERT_EQ(Reports().size(), 2u);
  EXPECT_EQ(AttrText(Reports()[1], "received_bytes"), "450");
}

TEST_F(DownloadProgressTest, ABodyOfUnannouncedLengthReportsNoTotal) {
  DownloadProgress progress(logging::Logger(records_), "alpha", "1.2", 5s);
  progress.Announced(-1);
  Advance(5s);
  progress.Received(7);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(AttrText(Reports()[0], "received_bytes"), "7");
  // The attribute must be absent, not logged as -1.
  EXPECT_FALSE(AttrText(Reports()[0], "total_bytes"));
}

}  // namespace
}  // namespace belmoric::plugin_manager
