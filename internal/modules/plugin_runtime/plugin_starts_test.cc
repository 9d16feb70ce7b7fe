/*
 * Exercises PluginStarts with real threads whose launches are held open by signals, so that each
 * overlap is set up on purpose. A test waits until a gated launch has been entered, acts on
 * PluginStarts, and then releases the gate or lets a hold cancel the launch. The log record of a
 * waiting start shows that it has found the one in progress. Simulated time lets the deadline test
 * step a sequence up to its end.
 */
#include "internal/modules/plugin_runtime/plugin_starts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "internal/base/testing/simulated_clock.h"
#include "internal/module/testing/module_testing.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;

// Must equal the text that start() logs. It is logged after the flight in progress was found and
// before the wait, so once it is seen, releasing the first launch can no longer make the second
// start miss it.
constexpr const char* kWaiting = "plugin start in progress, waiting for it";

// A launch that runs until the test lets it end, counting how many run and how many ran at once.
class GatedLaunch {
 public:
  explicit GatedLaunch(base::Result<std::string> outcome) : outcome_(std::move(outcome)) {}

  // The returned function refers to this object, which therefore has to outlive every start using
  // it. Several starts may share one gate; once released it stays open, and later launches run
  // straight through.
  PluginStarts::Launch launch() {
    return [this](const base::Signal& cancelled) -> base::Result<std::string> {
      const int now = ++running_;
      // Raises the maximum without overwriting a larger one: a failed exchange reloads `seen`, and
      // the loop ends when `seen` has reached `now`.
      int seen = most_at_once_.load();
      while (now > seen && !most_at_once_.compare_exchange_weak(seen, now)) {
      }
      ++runs_;
      entered_.Close();
      // The result is the position in the list, so 1 means the start was cancelled and 0 that the
      // test released it.
      const auto woken = base::WaitAny({&release_, &cancelled});
      --running_;
      left_.Close();
      if (woken == 1u) return base::Fail(base::Error("gave up"));
      return outcome_;
    };
  }
  void release() { release_.Close(); }
  // Bounded, so that a launch that never begins fails the assertion instead of hanging the test.
  bool entered() const { return entered_.WaitFor(10s); }
  // A launch has returned.
  bool left() const { return left_.IsClosed(); }
  int runs() const { return runs_; }
  int mostAtOnce() const { return most_at_once_; }

 private:
  const base::Result<std::string> outcome_;
  base::Signal release_;
  base::Signal entered_;
  base::Signal left_;
  std::atomic<int> running_{0};
  std::atomic<int> most_at_once_{0};
  std::atomic<int> runs_{0};
};

PluginStarts::Ask Version(const std::string& version) {
  return {.version = version, .join = true, .sequence = nullptr};
}

PluginStarts::Ask Of(const PluginStarts::Sequence& sequence) {
  return {.version = "", .join = true, .sequence = &sequence};
}

// Folds value and error into one string, so that the tests can compare either kind of outcome in
// the same way.
std::string Text(const base::Result<std::string>& outcome) {
  return outcome ? *outcome : "error: " + outcome.error().Message();
}

class PluginStartsTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  // The future of std::async blocks in its destructor until the start has returned, so a launch
  // must be released or cancelled before its future goes out of scope.
  std::future<std::string> Start(const std::string& name, PluginStarts::Ask ask,
                                 PluginStarts::Launch launch) {
    return std::async(std::launch::async, [this, name, ask = std::move(ask), launch] {
      return Text(starts_.start(name, ask, launch));
    });
  }

  module::testing::LogCapture logs_;
  PluginStarts starts_{logging::NewModuleLogger("plugin-starts-test")};
};

TEST_F(PluginStartsTest, StartsThatJoinTheStartInProgressGetItsOutcomeAndStartNothing) {
  const struct {
    const char* name;
    base::Result<std::string> outcome;
    std::string seen;
  } cases[] = {
      {"started", std::string("x.abcdefgh"), "x.abcdefgh"},
      {"failed", base::Fail(base::Error("plugin x is already running")),
       "error: plugin x is already running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captured anew for each case, so that the two waiting records of the first case are not
    // counted for the second.
    module::testing::LogCapture logs;
    GatedLaunch leader(c.outcome);
    auto first = Start("x", Version("1.0.0"), leader.launch());
    ASSERT_TRUE(leader.entered());
    // Any version will do for the one, the same version for the other.
    GatedLaunch never(std::string("x.never"));
    auto any = Start("x", {}, never.launch());
    auto same = Start("x", Version("1.0.0"), never.launch());
    ASSERT_TRUE(logs.WaitForCount(kWaiting, 2, 10s));
    leader.release();
    EXPECT_THAT((std::vector{first.get(), any.get(), same.get()}), Each(c.seen));
    EXPECT_EQ(leader.runs(), 1);
    EXPECT_EQ(never.runs(), 0);
    EXPECT_FALSE(starts_.starting("x"));
  }
}

TEST_F(PluginStartsTest, AStartThatCannotJoinWaitsTheOtherOutAndThenRunsAlone) {
  const struct {
    const char* name;
    PluginStarts::Ask ask;
  } cases[] = {
      {"another version", Version("2.0.0")},
      {"a start that decides afresh", {.version = "", .join = false, .sequence = nullptr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    module::testing::LogCapture logs;
    GatedLaunch shared(std::string("x.shared"));
    auto first = Start("x", Version("1.0.0"), shared.launch());
    ASSERT_TRUE(shared.entered());
    // Both starts share one gate, so an overlap would raise mostAtOnce to 2. The release below
    // opens it for good, and the second launch then passes without another one.
    auto second = Start("x", c.ask, shared.launch());
    ASSERT_TRUE(logs.WaitFor(kWaiting, 10s));
    EXPECT_EQ(shared.runs(), 1) << "the second waits";
    shared.release();
    EXPECT_EQ(first.get(), "x.shared");
    EXPECT_EQ(second.get(), "x.shared");
    EXPECT_EQ(shared.runs(), 2);
    EXPECT_EQ(shared.mostAtOnce(), 1);
  }
}

TEST_F(PluginStartsTest, AHoldEndsTheStartsInProgressOfItsNamesAndRefusesNewOnesUntilReleased) {
  GatedLaunch x(std::string("x.one"));
  GatedLaunch other(std::string("y.one"));
  auto in_progress = Start("x", {}, x.launch());
  auto unrelated = Start("y", {}, other.launch());
  ASSERT_TRUE(x.entered());
  ASSERT_TRUE(other.entered());

  std::optional<PluginStarts::StopHold> hold;
  // The gate of x is never released, so only the cancel signal can end its launch. "z" has no
  // start in progress and is merely held.
  hold.emplace(starts_.holdForStop({"x", "z"}));
  EXPECT_TRUE(x.left()) << "the hold returned only once the start it cancelled had ended";
  EXPECT_EQ(in_progress.get(), "error: gave up");
  EXPECT_FALSE(starts_.starting("x"));
  EXPECT_TRUE(starts_.starting("y")) << "another name is none of its business";

  GatedLaunch refused(std::string("x.two"));
  EXPECT_EQ(Text(starts_.start("x", {}, refused.launch())), "error: plugin x is being stopped");
  EXPECT_EQ(Text(starts_.start("z", {}, refused.launch())), "error: plugin z is being stopped");
  EXPECT_EQ(refused.runs(), 0);

  // Holds of one name count: the name is free once the last has gone.
  std::optional<PluginStarts::StopHold> second;
  // The count of x goes to 2 here; the end of the first hold lowers it to 1, which still refuses,
  // and the end of the second frees the name.
  second.emplace(starts_.holdForStop({"x"}));
  hold.reset();
  EXPECT_EQ(Text(starts_.start("x", {}, refused.launch())), "error: plugin x is being stopped");
  second.reset();
  // Opened beforehand, because the next start runs its launch on this very thread and would
  // otherwise block.
  refused.release();
  EXPECT_EQ(Text(starts_.start("x", {}, refused.launch())), "x.two");
  EXPECT_EQ(refused.runs(), 1);

  other.release();
  EXPECT_EQ(unrelated.get(), "y.one");
}

TEST_F(PluginStartsTest, AHoldOfOneOfItsNamesEndsASequenceAndTakesTheStartItHasInProgress) {
  // A deadline of max schedules no timer, so only the hold can end this sequence.
  const auto sequence = starts_.beginSequence({"a", "b", "c"}, base::MonoClock::time_point::max());
  GatedLaunch b(std::string("b.one"));
  GatedLaunch other(std::string("z.one"));
  auto in_progress = Start("b", Of(*sequence), b.launch());
  auto unrelated = Start("z", {}, other.launch());
  ASSERT_TRUE(b.entered());
  ASSERT_TRUE(other.entered());

  {
    // "a" ran before and is to be stopped; "b" is what the sequence is starting now.
    const auto hold = starts_.holdForStop({"a"});
    // The name asked for comes first, then that of the cancelled flight. "c" is missing because
    // the sequence had not begun it, and "z" because its flight belongs to no sequence.
    EXPECT_THAT(hold.names(), ElementsAre("a", "b"));
    EXPECT_EQ(in_progress.get(), "error: gave up");
    EXPECT_TRUE(sequence->ended().IsClosed());
    EXPECT_FALSE(sequence->expired());
    EXPECT_TRUE(starts_.starting("z")) << "a start of no sequence of the names goes on";
  }
  GatedLaunch c(std::string("c.one"));
  c.release();
  // The hold is gone by now and never covered "c"; the refusal comes from the sequence alone,
  // whose end is final.
  EXPECT_EQ(Text(starts_.start("c", Of(*sequence), c.launch())),
            "error: plugin c not started: its start sequence has ended");
  EXPECT_EQ(Text(starts_.start("c", {}, c.launch())), "c.one") << "outside the sequence";
  other.release();
  EXPECT_EQ(unrelated.get(), "z.one");
}

TEST_F(PluginStartsTest, ASequenceEndsWhenItsRequesterStopsWaiting) {
  const auto sequence = starts_.beginSequence({"a"}, base::Monotonic().After(5s));
  Advance(4s);
  EXPECT_FALSE(sequence->ended().IsClosed());
  EXPECT_FALSE(sequence->expired());
  // 4 s and 1 s make exactly the 5 s deadline, which already counts as expired because the
  // comparison is "at or after".
  Advance(1s);
  EXPECT_TRUE(sequence->ended().IsClosed());
  EXPECT_TRUE(sequence->expired());
  GatedLaunch a(std::string("a.one"));
  EXPECT_EQ(Text(starts_.start("a", Of(*sequence), a.launch())),
            "error: plugin a not started: its start sequence has ended");
  EXPECT_EQ(a.runs(), 0);
}

TEST_F(PluginStartsTest, AHoldOfNamesWithNoStartReturnsAtOnce) {
  auto hold = starts_.holdForStop({"x"});
  GatedLaunch launch(std::string("x.one"));
  EXPECT_EQ(Text(starts_.start("x", Version("1.0.0"), launch.launch())),
            "error: plugin x is being stopped");
  // The hold is checked before any start in progress is looked up, so the refused start neither
  // waits nor logs that it does.
  EXPECT_THAT(logs_.Records(kWaiting), ::testing::IsEmpty());
}

}  // namespace
}  // namespace belmoric::plugin_runtime
