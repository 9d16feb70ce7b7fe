/*
 * Checks AddJitter in two ways: with a fixed draw, where the exact result can be worked out, and
 * with the process-wide generator, where only the range, the whole seconds and the spread can be
 * asserted. The last test uses that generator from four threads at once.
 */
#include "internal/shared/jitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace belmoric::shared {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

UniformDraw Fixed(double r) {
  return [r] { return r; };
}

TEST(Jitter, DeterministicDraws) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // The largest signed 64-bit nanosecond count, 9,223,372,036,854,775,807, cut to whole seconds;
  // saturated results land here.
  const nanoseconds kMaxWholeSeconds = seconds(9'223'372'036);
  struct Case {
    const char* what;
    nanoseconds delay;
    double fraction;
    double draw;
    nanoseconds want;
  };
  // The result is delay + (2 * draw - 1) * fraction * delay, cut to seconds. For 60 s and 0.25,
  // draw 0 gives 60 - 15 = 45, and draw 0.999999 gives just under 75, cut to 74. An infinite
  // fraction with draw 0.5 multiplies infinity by zero, and that NaN becomes zero.
  const Case cases[] = {
      {"zero delay unchanged", nanoseconds(0), 0.25, 0.9, nanoseconds(0)},
      {"negative delay unchanged", seconds(-5), 0.25, 0.9, seconds(-5)},
      {"no fraction: not even truncated", milliseconds(1500), 0, 0.9, milliseconds(1500)},
      {"negative fraction unchanged", milliseconds(1500), -1, 0.9, milliseconds(1500)},
      {"NaN fraction unchanged", milliseconds(1500), kNaN, 0.9, milliseconds(1500)},
      {"lowest draw", seconds(60), 0.25, 0.0, seconds(45)},
      {"middle draw", seconds(60), 0.25, 0.5, seconds(60)},
      {"highest draw truncates", seconds(60), 0.25, 0.999999, seconds(74)},
      {"sub-second result", milliseconds(500), 0.1, 0.99, seconds(0)},
      {"negative result clamps", seconds(10), 3, 0.0, seconds(0)},
      {"huge fraction saturates", seconds(10), 1e300, 0.9, kMaxWholeSeconds},
      {"infinite fraction, high draw", seconds(10), kInf, 0.9, kMaxWholeSeconds},
      {"infinite fraction, middle draw", seconds(10), kInf, 0.5, seconds(0)},
      {"largest delay", nanoseconds(std::numeric_limits<int64_t>::max()), 0.5, 0.99,
       kMaxWholeSeconds},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddJitter(c.delay, c.fraction, Fixed(c.draw)), c.want) << c.what;
  }
}

TEST(Jitter, ProcessWideDrawsStayInRangeInWholeSeconds) {
  bool saw_low = false;
  bool saw_high = false;
  for (int i = 0; i < 2000; ++i) {
    const nanoseconds got = AddJitter(seconds(60), 0.25);
    ASSERT_GE(got, seconds(45));
    ASSERT_LE(got, seconds(74));
    ASSERT_EQ(got % seconds(1), nanoseconds(0));
    // Results run from 45 to 74, so 2000 draws that miss either end would mean a stuck or skewed
    // generator.
    saw_low |= got < seconds(50);
    saw_high |= got > seconds(70);
  }
  EXPECT_TRUE(saw_low && saw_high);
}

TEST(Jitter, ProcessWideGeneratorIsSafeFromManyTasks) {
  std::vector<std::jthread> tasks;
  std::atomic<int> out_of_range = 0;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const nanoseconds got = AddJitter(seconds(10), 0.5);
        if (got < seconds(5) || got > seconds(14)) ++out_of_range;
      }
    });
  }
  // Destroying a jthread joins it, so the counter is final before it is read.
  tasks.clear();
  EXPECT_EQ(out_of_range.load(), 0);
}

}  // namespace
}  // namespace belmoric::shared
