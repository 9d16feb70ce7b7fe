/*
 * Runs CallEnding on simulated time, so the grace is checked to the nanosecond without real
 * waiting. The cancel callback only counts, and each test moves the clock around Finish.
 */
#include "internal/plugin_host/stream_call_ending.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "internal/base/testing/simulated_clock.h"

namespace belmoric::plugin_host {
namespace {

using namespace std::chrono_literals;

constexpr auto kGrace = 5s;

class CallEndingTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  // Declared before ending_, so that it outlives the timer whose callback increments it.
  int cancels_ = 0;
  std::unique_ptr<CallEnding> ending_ =
      std::make_unique<CallEnding>(kGrace, [this] { ++cancels_; });
};

TEST_F(CallEndingTest, OnlyTheFirstFinishRunsAndTheCallIsCancelledWhenTheGraceHasPassed) {
  Advance(1h);
  EXPECT_EQ(cancels_, 0) << "no grace runs before the finish";
  EXPECT_FALSE(ending_->Finishing());

  int finishes = 0;
  ending_->Finish([&] { ++finishes; });
  ending_->Finish([&] { ++finishes; });
  EXPECT_EQ(finishes, 1);
  EXPECT_TRUE(ending_->Finishing());

  Advance(kGrace - 1ns);
  EXPECT_EQ(cancels_, 0);
  Advance(1ns);
  EXPECT_EQ(cancels_, 1);
  Advance(1h);
  EXPECT_EQ(cancels_, 1);
}

TEST_F(CallEndingTest, ACallThatEndsWithinTheGraceIsNotCancelled) {
  struct Case {
    const char* name;
    // What happens between the finish and the grace's end.
    void (*end)(std::unique_ptr<CallEnding>&);
  };
  const Case cases[] = {
      {"gRPC is done with the call", [](std::unique_ptr<CallEnding>& e) { e->OnDone(); }},
      {"the call is gone", [](std::unique_ptr<CallEnding>& e) { e.reset(); }},
  };
  for (const Case& c : cases) {
    cancels_ = 0;
    // Replacing the previous case's object also stops its timer, so no late cancellation is
    // counted here.
    ending_ = std::make_unique<CallEnding>(kGrace, [this] { ++cancels_; });
    ending_->Finish([] {});
    Advance(kGrace / 2);
    c.end(ending_);
    // kGrace / 2 is 2s in whole seconds, so the clock now stands 7s after the finish, past the 5s
    // grace.
    Advance(kGrace);
    EXPECT_EQ(cancels_, 0) << c.name;
  }
}

}  // namespace
}  // namespace belmoric::plugin_host
