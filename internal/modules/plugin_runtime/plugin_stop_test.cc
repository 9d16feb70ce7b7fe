/*
 * Exercises stops from launch to final event with child processes that really run, while a
 * controlled clock decides when deadlines pass. The usual path is to launch a plugin, start the
 * stop on a second thread, wait until its timer is armed, advance the clock, then check the
 * result, the events and the table. Replacing terminate_process simulates kills that fail or have
 * no effect, and such tests must end the child themselves. Events are consumed in order, so each
 * check starts where the previous one ended.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <future>

#include "actions.pb.h"
#include "internal/base/os_error.h"
#include "internal/core/exchanges.h"
#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"
#include "internal/shared/errors.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RegisterLine;
using testing::Stubborn;

class StopTest : public testing::RuntimeTest {
 protected:
  // Consumes the "starting" event too, so that the next event a test reads is the first one of the
  // stop. A failed launch is recorded and yields an empty id.
  std::string Launch(const std::string& name) {
    auto id = Internals().StartPlugin(name);
    EXPECT_TRUE(id) << id.error().Message();
    auto starting = NextEvent();
    EXPECT_TRUE(starting && starting->topic == "starting." + *id);
    return id.value_or("");
  }
  // The stop blocks on the controlled clock, so it needs its own thread while the test advances
  // time. The id is copied because the thread may outlive the caller's string.
  std::future<base::Result<bool>> StopAsync(const std::string& id) {
    return std::async(std::launch::async, [this, id] {
      return Internals().stopper().stopPluginDetailed(id, "shutdown");
    });
  }
  // Waits until the stop is in its graceful wait and no other timed wait is armed.
  void AwaitGracefulWait() {
    // The log line is written before the deadline is computed, so it is not enough alone.
    // Advancing 10 s between the two would put the deadline at 20 s and leave the stop waiting;
    // the pending timer proves that the deadline is fixed.
    ASSERT_TRUE(logs_.WaitFor("waiting for plugin to exit gracefully"));
    ASSERT_TRUE(clock().WaitForPending(1));
  }
};

TEST_F(StopTest, APluginThatExitsAtTheEndOfItsInputIsNotKilled) {
  // With exec, cat replaces the shell and ends when its input closes. The clock is never advanced
  // here, so the stop can return only because the exit was seen.
  store_.Install("demo", "1.0.0", RegisterLine("demo") + "\nexec cat");
  StartRuntime();
  const std::string id = Launch("demo");
  auto forced = Internals().stopper().stopPluginDetailed(id, "upgrade");
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_FALSE(*forced);
  EXPECT_FALSE(logs_.Has("plugin stop deadline exceeded; termination initiated"));
  EXPECT_THAT(NextEvents(2), ElementsAre("stopping." + id + " reason=upgrade",
                                         "stopped." + id + " reason=upgrade"));

  // The first stop removed the instance, so repeating it is an error and not a second success.
  auto again = Internals().stopper().stopPluginDetailed(id, "shutdown");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "plugin " + id + " not found");
}

TEST_F(StopTest, APluginThatIgnoresTheStopIsKilledWithItsGroupAfterTenSeconds) {
  store_.Install("demo", "1.0.0", Stubborn("demo"));
  StartRuntime();
  const std::string id = Launch("demo");
  auto stop = StopAsync(id);
  AwaitGracefulWait();

  // A second stop of the same instance finds nothing to stop.
  auto second = Internals().stopper().stopPluginDetailed(id, "shutdown");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "plugin " + id + " not found");

  // One millisecond short of the 10 s default, the stop must still be waiting. The 100 ms check
  // below uses real time and doesn't move the controlled clock; the last 1 ms then reaches the
  // deadline.
  Advance(9999ms);
  EXPECT_EQ(stop.wait_for(100ms), std::future_status::timeout);
  Advance(1ms);
  auto forced = stop.get();
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_TRUE(*forced);
  EXPECT_TRUE(logs_.Has("plugin process force killed, waiting for death"));
  EXPECT_THAT(NextEvents(2), ElementsAre("stopping." + id + " reason=shutdown",
                                         "stopped." + id + " reason=shutdown"));
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
}

TEST_F(StopTest, AProcessThatSurvivesTheKillStaysListedUntilItExits) {
  store_.Install("demo", "1.0.0", Stubborn("demo"));
  auto options = Options();
  // A kill that reports success and leaves the process running.
  options.terminate_process = [](ChildProcess*) -> base::Result<> { return {}; };
  StartRuntime(std::move(options));
  const std::string id = Launch("demo");
  auto stop = StopAsync(id);
  AwaitGracefulWait();
  Advance(10s);
  ASSERT_TRUE(logs_.WaitFor("plugin process force killed, waiting for death"));
  // The wait after the kill arms a second timer, and advancing before it exists would not count
  // towards its deadline.
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(5s);
  auto forced = stop.get();
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().Message(), "plugin process did not exit after forced termination");
  EXPECT_TRUE(logs_.Has("process did not die even after force kill"));

  // Asks over the bus, as another module would: a retained instance must still be reported as
  // running although its stop has returned.
  auto status = bus_->Request(std::string(core::kPluginControlExchange), "are_plugins_stopped",
                              "core", {}, "", 5s);
  EXPECT_EQ(status.payload,
            R"({"all_stopped":false,"stopped_plugins":[],"running_plugins":[")" + id + R"("]})");
  // Only "stopping" is expected at this point, since "stopped" waits for the process to end.
  EXPECT_THAT(NextEvents(1), ElementsAre("stopping." + id + " reason=shutdown"));

  // Its real end releases it.
  auto inst = Internals().table().isPluginRunning("demo");
  ASSERT_TRUE(inst);
  // Signals the child directly, because the replaced terminate_process would do nothing.
  ASSERT_TRUE(inst->StartedProcess()->Kill(SIGKILL, true));
  EXPECT_THAT(NextEvents(1), ElementsAre("stopped." + id + " reason=shutdown"));
  // Can be checked without waiting, as the retained task releases the instance before it publishes
  // the event just read.
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
}

TEST_F(StopTest, AHostTransitionStopWhoseKillFailsIsTimedOutNotFailed) {
  namespace v1 = actions::v1;
  store_.Install("workload", "1.0.0", Stubborn("workload"));
  config_.Set("database.db_file_path", scratch_.File("data/agent.db") + "\n");
  auto options = Options();
  // The process is still alive when this kill fails, so the exit can't be confirmed and the stop
  // ends with an error.
  options.terminate_process = [](ChildProcess*) -> base::Result<> {
    return base::Fail(base::ErrnoError(EPERM));
  };
  StartRuntime(std::move(options));
  const std::string id = Launch("workload");
  // Fetched before the stop so that the test keeps a handle for ending the process later.
  auto inst = Internals().table().isPluginRunning("workload");
  ASSERT_TRUE(inst);

  v1::HostTransitionPreparationRequest request;
  auto* identity = request.mutable_identity();
  identity->set_protocol_version("v1");
  identity->set_transition_id("t-1");
  identity->set_action_execution_id("a-1");
  identity->set_action_type(v1::ACTION_TYPE_SYSTEM_REBOOT);
  identity->set_canonical_intent_hash(std::string(32, 'h'));
  auto handlers = runtime_->GetRpcHandlers();
  // The handler returns only after the stop, so it runs on another thread. It refers to locals of
  // the test, which must live until prepare.get() returns.
  auto prepare = std::async(std::launch::async, [&] {
    return handlers.at(std::string(core::kActionsExchange))
        .at("prepare_host_transition")(std::string(core::kActionsExchange),
                                       "prepare_host_transition", "actions.abcdefgh", {},
                                       request.SerializeAsString());
  });
  AwaitGracefulWait();
  Advance(10s);
  auto reply = prepare.get();
  // The request itself succeeds; the failed preparation is carried inside the receipt and not as a
  // reply error.
  ASSERT_TRUE(reply.ok()) << reply.error->Message();
  EXPECT_TRUE(logs_.Has("failed to kill plugin process"));

  v1::HostTransitionReceipt receipt;
  ASSERT_TRUE(receipt.ParseFromString(reply.payload));
  EXPECT_EQ(receipt.state(), v1::HOST_TRANSITION_RECEIPT_STATE_PREPARATION_FAILED);
  ASSERT_EQ(receipt.plugins_size(), 1);
  // The plugin had already missed its graceful deadline when the kill failed, and that decides the
  // outcome: timed out, not failed.
  EXPECT_EQ(receipt.plugins(0).preparation(), v1::PLUGIN_PREPARATION_OUTCOME_TIMED_OUT);
  EXPECT_EQ(receipt.plugins(0).failure().stable_code(), "plugin_lifecycle_timed_out");
  EXPECT_EQ(receipt.plugins(0).failure().redacted_detail(),
            "plugin lifecycle operation exceeded its bounded deadline");

  ASSERT_TRUE(inst->StartedProcess()->Kill(SIGKILL, true));
  // The second event can arrive only after the SIGKILL above, and both carry the reason "suspend"
  // that this transition gives its stops.
  EXPECT_THAT(NextEvents(2), ElementsAre("stopping." + id + " reason=suspend",
                                         "stopped." + id + " reason=suspend"));
}

// A plugin whose kill leaves it running, stopped before the shutdown or by it: the shutdown tries
// each stop once, then lets go of the process.
class SurvivorStopTest : public StopTest, public ::testing::WithParamInterface<bool> {};

// With true, the plugin is already retained when the shutdown begins; with false, the shutdown
// performs the stop itself. Both must end the same way: one log record, one "stopping" event and a
// listed instance.
TEST_P(SurvivorStopTest, ModuleStopEndsWhenAPluginSurvivesItsKill) {
  const bool stopped_before = GetParam();
  store_.Install("demo", "1.0.0", Stubborn("demo"));
  auto options = Options();
  options.terminate_process = [](ChildProcess*) -> base::Result<> { return {}; };
  StartRuntime(std::move(options));
  const std::string id = Launch("demo");
  auto inst = Internals().table().isPluginRunning("demo");
  ASSERT_TRUE(inst);
  // An ASSERT that fails in here leaves only the lambda, not the test.
  auto outlive_the_kill = [&] {
    AwaitGracefulWait();
    Advance(10s);
    ASSERT_TRUE(logs_.WaitFor("plugin process force killed, waiting for death"));
    ASSERT_TRUE(clock().WaitForPending(1));
    Advance(5s);
  };
  // After this branch nobody advances the clock again, so a shutdown that tried a second stop
  // would hang in its graceful wait and show up as not ended.
  if (stopped_before) {
    auto stop = StopAsync(id);
    outlive_the_kill();
    ASSERT_FALSE(stop.get());
  }
  auto shutdown = std::async(std::launch::async, [this] { return runtime_->Stop(); });
  if (!stopped_before) outlive_the_kill();
  // Real seconds, since the controlled clock stands still here.
  const bool ended = shutdown.wait_for(10s) == std::future_status::ready;
  // Otherwise only the plugin's end lets the shutdown, and this test, finish.
  if (!ended) {
    ASSERT_TRUE(inst->StartedProcess()->Kill(SIGKILL, true));
  }
  ASSERT_TRUE(ended) << "the shutdown waited for a process that its kill did not end, or tried "
                        "to stop it a second time";
  EXPECT_TRUE(shutdown.get());
  EXPECT_EQ(logs_.Records("plugin process left running at shutdown").size(), 1u);
  EXPECT_THAT(Internals().table().runningInstanceIDs(), ElementsAre(id)) << "it is still running";
  EXPECT_THAT(NextEvents(1), ElementsAre("stopping." + id + " reason=shutdown"));
  // The retained task returns without announcing an abandoned exit, so "stopped" must not follow.
  EXPECT_TRUE(NoMoreEvents());

  // The shutdown no longer waits for this child, so the test has to kill and reap it; the reap
  // also proves that nobody else collected its status.
  ASSERT_TRUE(inst->StartedProcess()->Kill(SIGKILL, true));
  EXPECT_EQ(inst->StartedProcess()->Reap().kind, ChildExit::Kind::kSignaled);
}

INSTANTIATE_TEST_SUITE_P(StoppedBeforeTheShutdown, SurvivorStopTest, ::testing::Bool());

TEST_F(StopTest, ModuleStopLetsAStopUnderWayFinishBeforeItGivesUpOnAnyProcess) {
  store_.Install("demo", "1.0.0", Stubborn("demo"));
  StartRuntime();
  const std::string id = Launch("demo");
  auto stop = StopAsync(id);
  AwaitGracefulWait();
  auto shutdown = std::async(std::launch::async, [this] { return runtime_->Stop(); });
  // Ensures that the shutdown has begun before the next check, which would otherwise pass merely
  // because the thread was slow to start.
  ASSERT_TRUE(logs_.WaitFor("plugin runtime shutting down"));
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);

  // Passes only the graceful deadline. The normal kill then ends the process in real time, so the
  // stop needs no further clock step.
  Advance(10s);
  const bool stopped = stop.wait_for(10s) == std::future_status::ready;
  // A shutdown that let go of the process too early leaves the stop waiting out its kill.
  if (!stopped) Advance(5s);
  ASSERT_TRUE(stopped) << "the kill's end was not seen";
  auto forced = stop.get();
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_TRUE(*forced);
  EXPECT_TRUE(shutdown.get());
  // The process ended during its own stop, leaving the shutdown no survivor to report.
  EXPECT_FALSE(logs_.Has("plugin process left running at shutdown"));
  EXPECT_THAT(NextEvents(2), ElementsAre("stopping." + id + " reason=shutdown",
                                         "stopped." + id + " reason=shutdown"));
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
}

TEST_F(StopTest, AKillThatFailsWhileTheProcessLivesFailsTheStop) {
  store_.Install("demo", "1.0.0", Stubborn("demo"));
  auto options = Options();
  options.terminate_process = [](ChildProcess*) -> base::Result<> {
    return base::Fail(base::Error("operation not permitted"));
  };
  StartRuntime(std::move(options));
  const std::string id = Launch("demo");
  auto stop = StopAsync(id);
  AwaitGracefulWait();
  Advance(10s);
  auto forced = stop.get();
  ASSERT_FALSE(forced);
  // The stop puts its own prefix before the error of the kill, so both parts are visible to the
  // caller.
  EXPECT_EQ(forced.error().Message(), "terminate plugin process: operation not permitted");
  auto inst = Internals().table().isPluginRunning("demo");
  ASSERT_TRUE(inst) << "an instance whose process lives stays in the table";
  ASSERT_TRUE(inst->StartedProcess()->Kill(SIGKILL, true));
  EXPECT_THAT(NextEvents(2), ElementsAre("stopping." + id + " reason=shutdown",
                                         "stopped." + id + " reason=shutdown"));
}

TEST_F(StopTest, ModuleStopFailsAPendingRegistrationAndRefusesNewLaunches) {
  // Never registers, but ends when its input closes, so its stop needs no clock step.
  store_.Install("silent", "1.0.0", "exec cat");
  StartRuntime();
  // StartPlugin blocks until registration or failure, so it runs apart from the shutdown that
  // makes it fail.
  auto launch = std::async(std::launch::async, [&] { return Internals().StartPlugin("silent"); });
  auto starting = NextEvent();
  ASSERT_TRUE(starting);
  // The launch has not returned an id yet, so it is cut from the topic: "starting.abc" gives
  // "abc".
  const std::string id = starting->topic.substr(std::string("starting.").size());
  ASSERT_TRUE(logs_.WaitFor("waiting for plugin to register"));

  ASSERT_TRUE(runtime_->Stop());
  auto result = launch.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), shared::ErrPluginFailedToStart));
  EXPECT_THAT(NextEvents(2), ElementsAre("stopping." + id + " reason=shutdown",
                                         "stopped." + id + " reason=shutdown"));
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());

  // A launch after the shutdown must fail with the same error, and before any "starting" event.
  auto late = Internals().StartPlugin("silent");
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), shared::ErrPluginFailedToStart));
  EXPECT_TRUE(NoMoreEvents()) << "no process may start once the module stops";
}

}  // namespace
}  // namespace belmoric::plugin_runtime
