#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "internal/core/exchanges.h"
#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::AwaitRegistration;
using ::testing::ElementsAre;
using testing::RegisterLine;
using testing::RuntimeTest;

// Jitter drawn at the middle of its range: every delay is the plain back-off.
PluginRuntimeOptions MiddleJitter() {
  PluginRuntimeOptions options;
  options.session_factory = testing::LineSessionFactory();
  options.restart_draw = [] { return 0.5; };
  return options;
}

// An instance that never ran, as schedulePluginRestart is given one after an exit.
std::shared_ptr<PluginInstance> Exited(const std::string& name, int n,
                                       std::int64_t delay_seconds = 0) {
  return std::make_shared<PluginInstance>(name, name + ".exited" + std::to_string(n), "",
                                          RestartPolicy{"always", delay_seconds});
}

// Schedules the restart of a crash that no stop of its plugin has followed.
void ScheduleCrash(RestartScheduler& restarts, const std::shared_ptr<PluginInstance>& inst) {
  EXPECT_TRUE(
      restarts.schedulePluginRestart(inst, "crash", "crash", restarts.stopCount(inst->PluginName)));
}

class RestartTest : public RuntimeTest {
 protected:
  // The "delay" of the next event, which must be the "restart.scheduled" of `inst`.
  std::string ScheduledDelay(const PluginInstance& inst) {
    auto event = NextEvent();
    if (!event) return "no event";
    EXPECT_EQ(event->topic, "restart.scheduled." + inst.InstanceID);
    return event->metadata["delay"];
  }
};

TEST(RestartBackoffTest, DoublesFromItsBaseUpToHalfAnHour) {
  const struct {
    std::int64_t base;
    int exponent;
    std::chrono::seconds want;
  } cases[] = {
      {0, 0, 10s},    {-4, 0, 10s},    {10, 3, 80s},        {10, 7, 1280s},
      {10, 8, 1800s}, {10, 20, 1800s}, {10, 1000, 1800s},   {1, 20, 1800s},
      {1, 10, 1024s}, {3, 2, 12s},     {2592000, 0, 1800s}, {INT64_MAX, 20, 1800s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restartBackoffDelay(c.base, c.exponent), c.want) << c.base << " " << c.exponent;
  }
}

TEST_F(RestartTest, ACrashLoopBacksOffToTheCapWithJitterInWholeSeconds) {
  StartRuntime(MiddleJitter());
  const char* plain[] = {"10s",   "20s",    "40s",    "1m20s", "2m40s",
                         "5m20s", "10m40s", "21m20s", "30m0s", "30m0s"};
  for (int i = 0; i < 10; ++i) {
    auto inst = Exited("looping", i);
    ScheduleCrash(Internals().restarts(), inst);
    EXPECT_EQ(ScheduledDelay(*inst), plain[i]) << "restart " << i;
  }
  EXPECT_EQ(Internals().restarts().restartBackoffExp("looping"), 10);

  // The jitter's ends: 10 % either way, cut to whole seconds.
  for (const auto& [draw, want] : {std::pair{0.0, "27m0s"}, std::pair{0.999999, "32m59s"}}) {
    PluginRuntimeOptions options = Options();
    options.restart_draw = [draw] { return draw; };
    StartRuntime(options);
    auto inst = Exited("capped", 0, 2592000);
    ScheduleCrash(Internals().restarts(), inst);
    EXPECT_EQ(ScheduledDelay(*inst), want) << "a month of base delay is capped first";
  }
}

TEST_F(RestartTest, AnOversizedMessageRecycleDoesNotRaiseTheBackoff) {
  StartRuntime(MiddleJitter());
  ScheduleCrash(Internals().restarts(), Exited("big", 0));
  ASSERT_TRUE(NextEvent());
  auto inst = Exited("big", 1);
  inst->markOversizedStreamReset();
  // Recovery committed for its first disconnect.
  ASSERT_TRUE(inst->noteRpcStreamClosed(base::Monotonic().Now()));
  ASSERT_TRUE(inst->observePersistentDisconnect(base::Monotonic().Now(), 0s));
  ScheduleCrash(Internals().restarts(), inst);
  auto event = NextEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->metadata["reason"], "oversized plugin message");
  EXPECT_EQ(event->metadata["delay"], "20s");
  EXPECT_EQ(Internals().restarts().restartBackoffExp("big"), 1);

  // Without a committed recovery the reset alone is an ordinary crash.
  auto uncommitted = Exited("big", 2);
  uncommitted->markOversizedStreamReset();
  ScheduleCrash(Internals().restarts(), uncommitted);
  event = NextEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->metadata["reason"], "crash");
  EXPECT_EQ(Internals().restarts().restartBackoffExp("big"), 2);
}

TEST_F(RestartTest, AnExitIsRestartedOrReleasedByItsPolicy) {
  const struct {
    std::string policy;
    std::string ending;
    std::string event;
    std::string reason;
  } cases[] = {
      {"always", "exit 0", "restart.scheduled", "normal"},
      {"always", "kill -SEGV $$", "restart.scheduled", "crash"},
      {"always", "exit 10", "stopped", "idle"},
      {"error", "exit 0", "stopped", "crash"},
      {"error", "exit 3", "restart.scheduled", "crash"},
      {"never", "exit 3", "stopped", "crash"},
      {"alwyas", "exit 3", "stopped", "crash"},
  };
  store_.Install("demo", "1.0.0",
                 RegisterLine("demo") + "\n" + AwaitRegistration() + "\neval \"$ENDING\"");
  for (const auto& c : cases) {
    ::setenv("ENDING", c.ending.c_str(), 1);
    config_.Set("agent.plugins.restart_policy", c.policy + "\n");
    StartRuntime(MiddleJitter());
    auto id = Internals().StartPlugin("demo");
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_THAT(NextEvents(2),
                ElementsAre("starting." + *id, c.event + "." + *id + " reason=" + c.reason))
        << c.policy << ", " << c.ending;
    EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
  }
  ::unsetenv("ENDING");
  auto skipped = logs_.Records("plugin restart skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(module::testing::LogCapture::Attr(skipped[0], "policy"), "alwyas");
}

class RestartTaskTest : public RuntimeTest {
 protected:
  void SetUp() override {
    // The first run crashes; every later one stays up.
    const std::string marker = (scratch_.path() / "crashed-once").string();
    store_.Install("demo", "1.0.0",
                   RegisterLine("demo") + "\nif [ -e " + marker + " ]; then exec cat; fi\ntouch " +
                       marker + "\n" + AwaitRegistration() + "\nexit 3");
  }
  // Starts the plugin and waits for its restart to be scheduled, 10 s from now.
  std::string CrashOnce() {
    auto id = Internals().StartPlugin("demo");
    EXPECT_TRUE(id) << id.error().Message();
    if (!id) return "";
    EXPECT_THAT(NextEvents(2),
                ElementsAre("starting." + *id, "restart.scheduled." + *id + " reason=crash"));
    EXPECT_TRUE(clock().WaitForDeadline(now_ + 10s));
    return *id;
  }
  base::MonoClock::time_point now_ = base::Monotonic().Now();
};

TEST_F(RestartTaskTest, TheNewInstanceComesAfterTheDelayWithTheOldPolicy) {
  PluginRuntimeOptions options = MiddleJitter();
  StartRuntime(options);
  // A start request's policy, not the module default.
  auto old_id = Internals().StartPlugin("demo", "error", 0);
  ASSERT_TRUE(old_id) << old_id.error().Message();
  ASSERT_THAT(NextEvents(2),
              ElementsAre("starting." + *old_id, "restart.scheduled." + *old_id + " reason=crash"));
  ASSERT_TRUE(clock().WaitForDeadline(now_ + 10s));
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty()) << "released before the delay";
  Advance(10s);
  auto starting = NextEvent();
  ASSERT_TRUE(starting);
  auto restarted = NextEvent();
  ASSERT_TRUE(restarted);
  auto inst = Internals().table().isPluginRunning("demo");
  ASSERT_TRUE(inst);
  EXPECT_EQ(starting->topic, "starting." + inst->InstanceID);
  EXPECT_EQ(restarted->topic, "restarted." + inst->InstanceID);
  EXPECT_EQ(restarted->metadata["previous_instance"], *old_id);
  EXPECT_EQ(restarted->metadata["reason"], "crash");
  EXPECT_EQ(inst->restartPolicy().Policy, "error");
}

// What the plugin manager asks before it starts a plugin that has no instance.
TEST_F(RestartTaskTest, ARestartIsScheduledFromItsSchedulingToItsStart) {
  StartRuntime(MiddleJitter());
  const auto scheduled = [&](const std::string& name) {
    core::RpcReply reply = bus_->Request(std::string(core::kPluginControlExchange),
                                         "is_restart_scheduled", "plugin_manager", {}, name, 30s);
    return reply.ok() ? reply.payload : "error: " + reply.metadata.at("__rpc_error");
  };
  EXPECT_EQ(scheduled("demo"), "false");
  EXPECT_EQ(scheduled(""), "error: invalid input provided");
  (void)CrashOnce();
  EXPECT_EQ(scheduled("demo"), "true") << "during the delay";
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
  EXPECT_EQ(scheduled("other"), "false");
  Advance(10s);
  ASSERT_TRUE(NextEvent());  // starting
  auto restarted = NextEvent();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->topic,
            "restarted." + Internals().table().isPluginRunning("demo")->InstanceID);
  EXPECT_EQ(scheduled("demo"), "false") << "over once the new instance runs";
}

TEST_F(RestartTaskTest, AnInstanceStartedDuringTheDelayCancelsTheRestart) {
  StartRuntime(MiddleJitter());
  const std::string old_id = CrashOnce();
  auto running = Internals().StartPlugin("demo");
  ASSERT_TRUE(running) << running.error().Message();
  ASSERT_TRUE(NextEvent());
  Advance(10s);
  auto cancelled = NextEvent();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->topic, "restart.cancelled." + old_id);
  EXPECT_EQ(cancelled->metadata["reason"], "already_running");
  EXPECT_EQ(cancelled->metadata["running"], *running);
  EXPECT_EQ(Internals().table().runningInstanceIDs(), std::vector<std::string>{*running});
}

TEST_F(RestartTaskTest, NothingIsLaunchedAfterShutdownDuringTheDelay) {
  for (bool cancel_context : {true, false}) {
    runtime_ = NewPluginRuntimeModule(MiddleJitter());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ASSERT_TRUE(runtime_->Start(ctx, runtime_->Name(), bus_,
                                std::make_shared<module::testing::FakeAgentConfig>(settings_),
                                rpc_));
    (void)CrashOnce();
    // A controller whose later module failed stops this one without cancelling its context.
    if (cancel_context) {
      cancel();
    } else {
      (void)runtime_->Stop();
    }
    EXPECT_TRUE(logs_.WaitForCount(
        "cancelling restart for plugin - agent shutting down during delay", cancel_context ? 1 : 2))
        << "context cancelled: " << cancel_context;
    Advance(10s);
    EXPECT_TRUE(NoMoreEvents()) << "context cancelled: " << cancel_context;
    EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
    runtime_.reset();
    std::filesystem::remove(scratch_.path() / "crashed-once");
    now_ = base::Monotonic().Now();
  }
}

// A plugin that stayed up past the reset (10 minutes unless set) starts its back-off over; one up
// for over a minute but less keeps its exponent, neither raised nor lowered.
TEST_F(RestartTaskTest, ALongRunStartsTheBackoffOverAndAStableOneKeepsIt) {
  const struct {
    std::string reset;
    std::chrono::seconds uptime;
    std::string delay;
    int exponent;
  } cases[] = {
      {"", 5min, "1m20s", 3},
      {"", 11min, "10s", 0},
      {"240", 5min, "10s", 0},
      {"240", 3min, "1m20s", 3},
  };
  const std::filesystem::path marker = scratch_.path() / "crashed-once";
  std::ofstream(marker).put('x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reset + " " + std::to_string(c.uptime.count()));
    config_.Set("agent.plugins.restart_backoff_reset_seconds", c.reset + "\n");
    StartRuntime(MiddleJitter());
    const std::size_t resets = logs_.Records("backoff reset after a long run").size();
    const auto scheduled_at = base::Monotonic().Now();
    for (int i = 0; i < 3; ++i) {
      ScheduleCrash(Internals().restarts(), Exited("demo", i));
      ASSERT_TRUE(NextEvent());
    }
    ASSERT_EQ(Internals().restarts().restartBackoffExp("demo"), 3);
    auto id = Internals().StartPlugin("demo");
    ASSERT_TRUE(id) << id.error().Message();
    ASSERT_TRUE(NextEvent());
    // The three earlier restarts find it running.
    for (auto delay : {10s, 20s, 40s})
      ASSERT_TRUE(clock().WaitForDeadline(scheduled_at + delay)) << delay.count();
    Advance(c.uptime);
    for (int i = 0; i < 3; ++i) {
      auto event = NextEvent();
      ASSERT_TRUE(event);
      EXPECT_TRUE(event->topic.starts_with("restart.cancelled.demo.exited")) << event->topic;
    }
    auto inst = Internals().table().isPluginRunning("demo");
    ASSERT_TRUE(inst);
    ASSERT_TRUE(inst->StartedProcess()->Kill(SIGKILL, true));
    auto scheduled = NextEvent();
    ASSERT_TRUE(scheduled);
    EXPECT_EQ(scheduled->topic, "restart.scheduled." + *id);
    EXPECT_EQ(scheduled->metadata["delay"], c.delay);
    EXPECT_EQ(Internals().restarts().restartBackoffExp("demo"), c.exponent);
    EXPECT_EQ(logs_.Records("backoff reset after a long run").size() - resets,
              c.exponent == 0 ? 1u : 0u);
  }

  Internals().restarts().ResetRestartStateForPlugin("demo");
  EXPECT_EQ(Internals().restarts().restartBackoffExp("demo"), 0);
}

// A stop of a plugin whose restart is pending is final: the restart is cancelled and never starts
// it, whether the stop names the plugin or the instance that crashed.
TEST_F(RestartTaskTest, AStopOfAPluginWhoseRestartIsPendingCancelsTheRestart) {
  const struct {
    std::string method;
    bool by_id;
    core::Metadata metadata;
  } cases[] = {
      {"stop_all_ordered", false, {}},
      {"stop_all_ordered", false, {{"suspend", "true"}}},
      {"stop", true, {}},
  };
  int ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.metadata.empty() ? "" : " suspended"));
    StartRuntime(MiddleJitter());
    std::filesystem::remove(scratch_.path() / "crashed-once");
    now_ = base::Monotonic().Now();
    const std::string old_id = CrashOnce();
    ASSERT_FALSE(old_id.empty());
    const std::size_t cancels = logs_.Records("pending restart cancelled").size();
    core::RpcReply reply =
        bus_->Request(std::string(core::kPluginControlExchange), c.method, "plugin_manager",
                      c.metadata, c.by_id ? old_id : R"({"only":["demo"]})", 30s);
    ASSERT_TRUE(reply.ok()) << reply.metadata["__rpc_error"];
    EXPECT_EQ(reply.payload, "stopped");
    // Before the answer; and the event with it, which is safe to wait for.
    ASSERT_EQ(logs_.Records("pending restart cancelled").size(), cancels + 1);
    EXPECT_THAT(NextEvents(1), ElementsAre("restart.cancelled." + old_id + " reason=stopped"));
    EXPECT_FALSE(Internals().restarts().restartScheduled("demo"));
    // Its task has ended before its delay has passed.
    ASSERT_TRUE(logs_.WaitForCount("restart task ended: its restart was cancelled", ++ended, 30s));
    Advance(10s);
    EXPECT_TRUE(NoMoreEvents()) << "nothing starts";
    EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
  }
}

// A host transition's hold keeps the plugins it drains from being restarted, but loses no
// restart: one that comes due meanwhile waits for the release and then starts its plugin at once.
// A stop while it waits is final, as at any other time.
TEST_F(RestartTaskTest, ARestartHeldForAHostTransitionStartsItsPluginOnceReleased) {
  StartRuntime(MiddleJitter());
  RestartScheduler& restarts = Internals().restarts();
  const std::string old_id = CrashOnce();
  restarts.holdRestarts({"demo"});
  Advance(10s);
  ASSERT_TRUE(logs_.WaitFor("restart held: the plugin is drained for a host transition", 30s));
  Advance(1h);
  EXPECT_TRUE(NoMoreEvents());
  EXPECT_TRUE(restarts.restartScheduled("demo"));
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());

  restarts.releaseRestarts({"demo"});
  ASSERT_TRUE(logs_.WaitFor("restarted plugin", 30s));
  const std::string restarted = NextStarting();
  auto event = NextEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->topic, "restarted." + restarted);
  EXPECT_EQ(event->metadata["previous_instance"], old_id);

  restarts.holdRestarts({"demo"});
  auto stopped = Exited("demo", 1);
  const auto due = base::Monotonic().Now() + 20s;
  ScheduleCrash(restarts, stopped);
  ASSERT_TRUE(NextEvent());
  ASSERT_TRUE(clock().WaitForDeadline(due));
  Advance(20s);
  ASSERT_TRUE(
      logs_.WaitForCount("restart held: the plugin is drained for a host transition", 2, 30s));
  restarts.cancelPendingRestarts({"demo"}, "stopped");
  EXPECT_THAT(NextEvents(1),
              ElementsAre("restart.cancelled." + stopped->InstanceID + " reason=stopped"));
  ASSERT_TRUE(logs_.WaitFor("restart task ended: its restart was cancelled", 30s));
  restarts.releaseRestarts({"demo"});
  EXPECT_FALSE(restarts.restartScheduled("demo"));
  EXPECT_TRUE(NoMoreEvents());
  EXPECT_EQ(Internals().table().runningInstanceIDs(), std::vector<std::string>{restarted});
}

// The exit watcher reads the stop count before it hands the exit over; a stop that came between
// finds no instance to stop and no restart to cancel, and must still keep the plugin stopped.
TEST_F(RestartTest, AnExitSeenBeforeAStopIsNotRestartedAfterIt) {
  StartRuntime(MiddleJitter());
  RestartScheduler& restarts = Internals().restarts();
  const std::uint64_t seen = restarts.stopCount("demo");
  restarts.cancelPendingRestarts({"demo"}, "stopped");
  EXPECT_FALSE(restarts.schedulePluginRestart(Exited("demo", 0), "crash", "crash", seen));
  EXPECT_FALSE(restarts.restartScheduled("demo"));
  EXPECT_TRUE(NoMoreEvents());
  EXPECT_TRUE(restarts.schedulePluginRestart(Exited("demo", 1), "crash", "crash",
                                             restarts.stopCount("demo")))
      << "a later exit is restarted";
}

}  // namespace
}  // namespace belmoric::plugin_runtime
