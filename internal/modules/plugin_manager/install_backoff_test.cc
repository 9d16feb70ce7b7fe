/*
 * Runs InstallBackoff on a simulated clock, so that waits can be checked to the nanosecond. The
 * fixture's helpers fix the plugin and the cause, leaving version and digest to vary; a failure is
 * noted first, then the hold is asked about as time advances. Two tests outside the fixture build
 * their own object to try extreme limits.
 */
#include "internal/modules/plugin_manager/install_backoff.h"

#include <gtest/gtest.h>

#include "internal/base/testing/simulated_clock.h"

namespace belmoric::plugin_manager {
namespace {

using namespace std::chrono_literals;

class InstallBackoffTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  bool Held(const std::string& version = "1.1", const std::string& digest = "aa") const {
    return backoff_.heldInstall("app", version, digest).has_value();
  }
  std::chrono::nanoseconds Fail(const std::string& version = "1.1",
                                const std::string& digest = "aa") {
    return backoff_.noteInstallFailure("app", version, digest, base::Error("no space left"))
        .retry_in;
  }

  InstallBackoff backoff_{4s, 1min};
};

TEST_F(InstallBackoffTest, EachFailureDoublesTheWaitUpToTheLongest) {
  EXPECT_FALSE(Held());
  // Doubling 32s gives 64s, which the limit cuts to 1min; the second 1min shows that the wait
  // stays there.
  const std::chrono::nanoseconds waits[] = {4s, 8s, 16s, 32s, 1min, 1min};
  for (const auto wait : waits) {
    EXPECT_EQ(Fail(), wait);
    ASSERT_TRUE(Held());
    Advance(wait - 1ns);
    auto held = backoff_.heldInstall("app", "1.1", "aa");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->retry_in, 1ns);
    EXPECT_EQ(held->cause.Message(), "no space left");
    // The end of a wait lifts the hold but keeps the failure count, which is why the next round
    // gets the doubled wait.
    Advance(1ns);
    EXPECT_FALSE(Held()) << "tried again once the wait is over";
  }
  backoff_.noteInstalled("app", "1.1");
  EXPECT_EQ(Fail(), 4s) << "an install that succeeded starts the count again";
}

TEST_F(InstallBackoffTest, AnotherPackageOrANamedPluginIsTriedAtOnce) {
  Fail();
  // A third failure of this digest would wait 16s, so the 4s expected below for the other digest
  // can only come from a new count.
  Fail();
  EXPECT_FALSE(Held("1.1", "bb")) << "the catalog's digest changed";
  EXPECT_TRUE(Held("1.1", "aa"));
  EXPECT_FALSE(Held("1.2", "aa")) << "each version on its own";
  EXPECT_EQ(Fail("1.1", "bb"), 4s) << "a new package starts the count again";

  Fail("1.2");
  EXPECT_EQ(backoff_.lastFailure("app")->Message(), "no space left");
  EXPECT_FALSE(backoff_.lastFailure("web"));
  EXPECT_TRUE(backoff_.forgetPlugin("app"));
  EXPECT_FALSE(Held("1.1", "bb"));
  EXPECT_FALSE(Held("1.2"));
  EXPECT_FALSE(backoff_.lastFailure("app"));
  EXPECT_FALSE(backoff_.forgetPlugin("app"));
}

TEST(InstallBackoffLimitsTest, WaitsOfCenturiesEndAtTheLongestInsteadOfWrapping) {
  base::testing::SimulatedTime time;
  // A check interval of 200 years, as "1752000h" configures it, and no longest wait.
  constexpr std::chrono::nanoseconds kFirst = 1752000h;
  // Twice 200 years is more than the roughly 292 years that 64-bit nanoseconds can hold, so the
  // second failure must already stop at the maximum.
  InstallBackoff backoff(kFirst, std::chrono::nanoseconds::max());
  EXPECT_EQ(backoff.noteInstallFailure("app", "1.1", "aa", base::Error("x")).retry_in, kFirst);
  for (int failure = 2; failure <= 4; ++failure) {
    EXPECT_EQ(backoff.noteInstallFailure("app", "1.1", "aa", base::Error("x")).retry_in,
              std::chrono::nanoseconds::max())
        << "failure " << failure;
  }
  time.Advance(kFirst);
  EXPECT_TRUE(backoff.heldInstall("app", "1.1", "aa")) << "held for longer than the first wait";
}

TEST(InstallBackoffOffTest, ALongestWaitOfZeroHoldsNothing) {
  base::testing::SimulatedTime time;
  // The limit also cuts the first wait: 4s becomes 0s, although the failure is still noted.
  InstallBackoff backoff(4s, 0s);
  EXPECT_EQ(backoff.noteInstallFailure("app", "1.1", "aa", base::Error("x")).retry_in, 0s);
  EXPECT_FALSE(backoff.heldInstall("app", "1.1", "aa"));
}

}  // namespace
}  // namespace belmoric::plugin_manager
