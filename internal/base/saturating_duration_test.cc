/*
 * Table tests that pin both conversions at the exact values where the result stops fitting in 64
 * bits, with ordinary values and the extremes around them.
 */
#include "internal/base/saturating_duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace belmoric::base {
namespace {

using std::chrono::nanoseconds;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SaturatingDuration, Seconds) {
  // 9'223'372'036 is the last whole second that fits, with either sign; the next one must give the
  // end of the range.
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 0},
      {-3, -3'000'000'000},
      {9'223'372'036, 9'223'372'036'000'000'000},
      {9'223'372'037, kMax},
      {-9'223'372'036, -9'223'372'036'000'000'000},
      {-9'223'372'037, kMin},
      {kMax, kMax},
      {kMin, kMin},
  };
  for (auto [seconds, want] : cases) {
    EXPECT_EQ(SaturatingSeconds(seconds), nanoseconds(want)) << seconds;
  }
}

TEST(SaturatingDuration, Nanoseconds) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Doubles just below 2^63 are 1024 apart, so the row ending in 784 is the neighbour of 2^63 and
  // must convert exactly, while 2^63 itself clamps.
  const std::pair<double, int64_t> cases[] = {
      {1.9, 1},
      {-1.9, -1},
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {9223372036854775808.0, kMax},
      {-9223372036854775808.0, kMin},
      {-1e30, kMin},
      {kInf, kMax},
      {-kInf, kMin},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (auto [value, want] : cases) {
    EXPECT_EQ(SaturatingNanoseconds(value), nanoseconds(want)) << value;
  }
}

}  // namespace
}  // namespace belmoric::base
