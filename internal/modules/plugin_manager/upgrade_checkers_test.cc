/*
 * Checks the jittered wait with fixed draws for exact results and with random draws for its range.
 */
#include "internal/modules/plugin_manager/upgrade_checkers.h"

#include <gtest/gtest.h>

namespace belmoric::plugin_manager {
namespace {

using namespace std::chrono_literals;

TEST(CheckerWaitTest, MovesWithinAQuarterInWholeSecondsAndNeverBelowOneSecond) {
  struct Case {
    std::chrono::nanoseconds interval;
    double draw;
    std::chrono::nanoseconds wait;
  };
  // A draw of 0 takes off the full quarter (24 h gives 18 h), 0.5 changes nothing, and one just
  // below 1 ends just under 30 h, which is cut to 30 h less 1 s.
  const Case cases[] = {
      {24h, 0.0, 18h},  {24h, 0.5, 24h},  {24h, 0.9999999999, 30h - 1s},
      {2s, 0.0, 1s},  // 1.5 s cut to 1 s
      {1s, 0.0, 1s},  // 0.75 s would cut to 0
      {1s, 0.9999, 1s}, {100ms, 0.5, 1s},
  };
  for (const auto& [interval, draw, wait] : cases) {
    EXPECT_EQ(checkerWait(interval, [draw] { return draw; }), wait)
        << interval.count() << "ns, draw " << draw;
  }
}

TEST(CheckerWaitTest, RandomDrawsStayInRange) {
  for (int round = 0; round < 2000; ++round) {
    const auto day = checkerWait(24h, {});
    EXPECT_GE(day, 18h);
    EXPECT_LE(day, 30h);
    EXPECT_EQ(day % 1s, 0ns);
    // Jitter gives 0.75 to 1.25 s, cut to 0 or 1 s, and the minimum lifts the 0.
    EXPECT_EQ(checkerWait(1s, {}), 1s);
  }
}

}  // namespace
}  // namespace belmoric::plugin_manager
