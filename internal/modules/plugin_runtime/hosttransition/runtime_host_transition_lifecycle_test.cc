/*
 * Tests how the lifecycle turns a start or stop of a plugin into calls on the runtime. A fake
 * runtime holds a table of instances, answers from results the test has set, and writes down what
 * it was asked. A test fills the table, calls the lifecycle, then checks the result it returns
 * and, for starts and stops, the calls the fake recorded. The fake is shared by the test and the
 * lifecycle, so the tests that loop over cases can swap its table or results between calls, and
 * must clear its records themselves.
 */
#include "internal/modules/plugin_runtime/hosttransition/runtime_host_transition_lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/modules/plugin_runtime/hosttransition/host_transition_errors.h"
#include "internal/shared/errors.h"

namespace belmoric::plugin_runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The runtime's table, with the result each instance's stop gives and the start's result.
class FakeRuntime final : public hostTransitionRuntime {
 public:
  // Recorded as a step so that a test can tell whether the table was read before or after the
  // hold.
  Table PluginTable() override {
    steps.push_back("table");
    return table;
  }
  StartsHeld HoldStartsForStop(const std::string& name) override {
    steps.push_back("hold " + name);
    std::vector<std::string> names = {name};
    names.insert(names.end(), also_held.begin(), also_held.end());
    // The pointer holds no object, but a shared_ptr made with a deleter runs it even for nullptr
    // once the last copy goes. That writes the "free" step at the moment the lifecycle lets go of
    // the hold. The deleter uses this fake, so the holder must not outlive it.
    return {.holder = std::shared_ptr<void>(
                nullptr, [this, name](void*) { steps.push_back("free " + name); }),
            .names = names};
  }
  StopResult StopInstance(const std::string& id) override {
    steps.push_back("stop " + id);
    stopped.push_back(id);
    // The lifecycle works on the copy PluginTable returned, so dropping the instance here does not
    // disturb a list it is walking.
    std::erase_if(table.instances, [&](const Instance& instance) { return instance.id == id; });
    auto result = stop_results.find(id);
    // An instance with no result set stops cleanly: neither forced nor failed.
    return result == stop_results.end() ? StopResult{} : result->second;
  }
  // Leaves the table as it is, so a second start in the same test still finds the plugin without
  // an instance and gets here again.
  base::Result<> StartPlugin(const std::string& name) override {
    started.push_back(name);
    return start_result;
  }
  // The lifecycle hands these on unchanged; no test here looks at them.
  void HoldRestarts(const std::vector<std::string>&) override {}
  void ReleaseRestarts(const std::vector<std::string>&) override {}

  Table table;
  // Keyed by instance id, not by plugin name.
  std::map<std::string, StopResult> stop_results;
  base::Result<> start_result;
  std::vector<std::string> stopped;
  std::vector<std::string> started;
  // The names a hold takes besides the one asked for.
  std::vector<std::string> also_held;
  // Looks at the table, holds, their release and stops, in order.
  std::vector<std::string> steps;
};

class RuntimeLifecycleTest : public ::testing::Test {
 protected:
  // Declared ahead of the lifecycle, which is built from it: members are initialised in the order
  // of their declaration.
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  runtimeHostTransitionLifecycle lifecycle_{runtime_};
};

TEST_F(RuntimeLifecycleTest, SnapshotListsStartOrderFirstThenOtherInstancesByName) {
  // "b" is twice in the start order and "a" has two instances, yet each is to be listed once.
  // "zeta" and "eta" have instances but never registered, so they follow the start order, sorted
  // by name and not as the table has them.
  runtime_->table = {{"b", "a", "c", "b"},
                     {{"zeta.1", "zeta"}, {"a.1", "a"}, {"eta.1", "eta"}, {"a.2", "a"}}};
  EXPECT_THAT(lifecycle_.Snapshot(),
              ElementsAre(hostTransitionPlugin{"b", false}, hostTransitionPlugin{"a", true},
                          hostTransitionPlugin{"c", false}, hostTransitionPlugin{"eta", true},
                          hostTransitionPlugin{"zeta", true}));
}

TEST_F(RuntimeLifecycleTest, AStopWithoutAnInstanceIsUnconfirmed) {
  // "w" is known from the start order but has no instance; the one of "other" must be left alone.
  runtime_->table = {{"w"}, {{"other.1", "other"}}};
  auto stopped = lifecycle_.Stop("w");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().SameAs(ErrHostTransitionPluginStopUnconfirmed));
  EXPECT_THAT(runtime_->stopped, IsEmpty());
}

TEST_F(RuntimeLifecycleTest, TheStartsOfAPluginAreHeldOffFromBeforeItsInstancesAreListedToTheEnd) {
  // The hold also took the start of "v" that a sequence starting "w" had in progress.
  runtime_->table = {{"w"}, {{"w.1", "w"}, {"other.1", "other"}, {"v.1", "v"}, {"w.2", "w"}}};
  runtime_->also_held = {"v"};
  ASSERT_TRUE(lifecycle_.Stop("w").has_value());
  // The stops follow the table, so "v.1" falls between the two of "w". "free w" comes last because
  // the hold has to outlast the final stop.
  EXPECT_THAT(runtime_->steps,
              ElementsAre("hold w", "table", "stop w.1", "stop v.1", "stop w.2", "free w"));
}

TEST_F(RuntimeLifecycleTest, EveryInstanceIsStoppedAndTheWorstOutcomeCounts) {
  const base::Error boom("boom");
  using Stop = hostTransitionRuntime::StopResult;
  const struct {
    const char* name;
    std::vector<Stop> results;
    std::string error;  // empty: success
    bool timed_out;
  } cases[] = {
      {"one clean stop", {Stop{}}, "", false},
      {"one failed stop", {Stop{false, boom}}, "boom", false},
      {"one forced stop",
       {Stop{true, std::nullopt}},
       "host transition operation timed out: graceful plugin stop deadline missed",
       true},
      {"one forced failed stop",
       {Stop{true, boom}},
       "host transition operation timed out: graceful plugin stop failed after its deadline: boom",
       true},
      {"clean and forced",
       {Stop{}, Stop{true, std::nullopt}},
       "host transition operation timed out: graceful plugin stop deadline missed",
       true},
      {"forced and failed", {Stop{true, std::nullopt}, Stop{false, boom}, Stop{}}, "boom", false},
      {"all clean", {Stop{}, Stop{}}, "", false},
  };
  for (const auto& c : cases) {
    // The instance of "other" is there in each case to show that a stop of "w" passes it by: its
    // id is never put in ids.
    runtime_->table = {{"w", "other"}, {{"other.1", "other"}}};
    runtime_->stop_results.clear();
    runtime_->stopped.clear();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      const std::string id = "w." + std::to_string(i);
      runtime_->table.instances.push_back({id, "w"});
      // Result i belongs to instance "w.i". In "forced and failed", w.0 is forced, w.1 fails with
      // boom and w.2 is clean: all three must be stopped, and boom outranks the time-out.
      runtime_->stop_results[id] = c.results[i];
      ids.push_back(id);
    }
    auto stopped = lifecycle_.Stop("w");
    EXPECT_EQ(runtime_->stopped, ids) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(stopped.has_value()) << c.name;
      continue;
    }
    // An assertion, since there is no error to read from a success; it ends the whole test, later
    // cases included.
    ASSERT_FALSE(stopped.has_value()) << c.name;
    EXPECT_EQ(stopped.error().Message(), c.error) << c.name;
    // The message alone would not show that the error still matches the time-out for callers that
    // test for it with Is.
    EXPECT_EQ(base::Is(stopped.error(), ErrHostTransitionOperationTimedOut), c.timed_out) << c.name;
  }
}

TEST_F(RuntimeLifecycleTest, AStartOfARunningPluginStartsNothing) {
  runtime_->table = {{"w"}, {{"w.1", "w"}}};
  EXPECT_TRUE(lifecycle_.Start("w").has_value());
  EXPECT_THAT(runtime_->started, IsEmpty());
}

TEST_F(RuntimeLifecycleTest, ARegistrationTimeOutBecomesAHostTransitionTimeOut) {
  runtime_->table = {{"w"}, {}};
  // Stands for a failure that is not a time-out, which must come back with its message unchanged.
  const base::Error refused("plugin executable not found: w");
  const struct {
    const char* name;
    base::Result<> result;
    std::string error;
    bool timed_out;
  } cases[] = {
      {"registered", {}, "", false},
      {"registration timed out",
       base::Fail(base::Wrap(shared::ErrOperationTimedOut, "plugin w did not register")),
       "host transition operation timed out: plugin registration", true},
      {"refused", base::Fail(refused), "plugin executable not found: w", false},
  };
  for (const auto& c : cases) {
    runtime_->started.clear();
    runtime_->start_result = c.result;
    auto started = lifecycle_.Start("w");
    // Exactly one entry: a start that fails is not tried again.
    EXPECT_THAT(runtime_->started, ElementsAre("w")) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(started.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error().Message(), c.error) << c.name;
    EXPECT_EQ(base::Is(started.error(), ErrHostTransitionOperationTimedOut), c.timed_out) << c.name;
  }
}

}  // namespace
}  // namespace belmoric::plugin_runtime
