#include "internal/httpclient/stall_watch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/base/testing/simulated_clock.h"

namespace belmoric::httpclient {
namespace {

using namespace std::chrono_literals;

class StallWatchTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  std::atomic<int> expired_{0};
};

TEST_F(StallWatchTest, ExpiresOnceWhenNothingArrivesForTheLimit) {
  StallWatch watch(10s, [this] { ++expired_; });
  Advance(10s - 1ns);
  EXPECT_FALSE(watch.Expired());
  Advance(1ns);
  EXPECT_TRUE(watch.Expired());
  EXPECT_EQ(expired_, 1);
  Advance(1h);
  EXPECT_EQ(expired_, 1);
  EXPECT_EQ(clock().Pending(), 0u);
}

// Each activity moves the limit on: the watch ends only after a silence of the whole limit.
TEST_F(StallWatchTest, EveryActivityStartsTheLimitAgain) {
  StallWatch watch(10s, [this] { ++expired_; });
  for (int i = 0; i < 5; ++i) {
    Advance(6s);
    watch.Activity();
  }
  Advance(10s - 1ns);
  EXPECT_FALSE(watch.Expired());
  EXPECT_EQ(expired_, 0);
  Advance(1ns);
  EXPECT_TRUE(watch.Expired());
  EXPECT_EQ(expired_, 1);
}

TEST_F(StallWatchTest, ADestroyedWatchLeavesNoTimerBehind) {
  {
    StallWatch watch(10s, [this] { ++expired_; });
    Advance(4s);
    watch.Activity();
    Advance(7s);  // re-armed for 14 s
    EXPECT_EQ(clock().Pending(), 1u);
  }
  EXPECT_EQ(clock().Pending(), 0u);
  Advance(1h);
  EXPECT_EQ(expired_, 0);
}

}  // namespace
}  // namespace belmoric::httpclient
