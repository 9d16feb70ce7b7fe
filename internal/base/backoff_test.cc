/*
 * Runs DoublingBackoff over a table of starts, doubling counts and caps, and compares each result
 * exactly.
 */
#include "internal/base/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

namespace belmoric::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(DoublingBackoffTest, DoublesUpToTheCapWithoutOverflow) {
  // Half of kMax rounds down, so kMax / 2 + 1ns is the first delay whose double would overflow; it
  // must become the cap.
  constexpr nanoseconds kMax = nanoseconds::max();
  const struct {
    nanoseconds first;
    int doublings;
    nanoseconds cap;
    // 10s doubled seven times is 1280s, still under 30min (1800s); an eighth doubling would give
    // 2560s, so the cap is wanted.
    nanoseconds want;
  } cases[] = {
      {10s, 0, 30min, 10s},
      {10s, 1, 30min, 20s},
      {10s, 7, 30min, 1280s},
      {10s, 8, 30min, 30min},
      {10s, -3, 30min, 10s},
      {10s, INT_MAX, 30min, 30min},
      {1h, 0, 30min, 30min},
      {1ns, 62, kMax, nanoseconds(std::int64_t{1} << 62)},
      {1ns, 63, kMax, kMax},
      {1ns, INT_MAX, kMax, kMax},
      {kMax / 2 + 1ns, 1, kMax, kMax},
      {kMax, 5, kMax, kMax},
      {nanoseconds(5'000'000'000'000'000'000), 1, kMax, kMax},
      {0ns, INT_MAX, kMax, 0ns},
      {-5s, 3, 1min, 0ns},
      {5s, 3, -1min, 0ns},
      {3s, 2, 11s, 11s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DoublingBackoff(c.first, c.doublings, c.cap), c.want)
        << c.first.count() << " doubled " << c.doublings << " times, cap " << c.cap.count();
  }
}

}  // namespace
}  // namespace belmoric::base
