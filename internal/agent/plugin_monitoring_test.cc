/*
 * Checks the polling of the plugin runtime through a scripted bus, which plays the runtime's
 * answers and records the requests, and through the captured log, where the path taken through the
 * phase can be read line by line. The first tests use quick or default timings and end on a
 * positive answer. Those that depend on the deadline or on pauses run on a simulated clock, so
 * they can state exact times without waiting for them.
 */
#include "internal/agent/plugin_monitoring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "internal/agent/test_support.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/core/exchanges.h"

namespace belmoric::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::LogCapture;
using testing::ScriptedBus;

// Shared by the tests of unusable answers and of the deadline, since both must end in the same
// warning.
constexpr std::string_view kTimeoutWarning =
    "timeout waiting for plugins to stop, forcing agent exit";

// Quick checks; the deadline only ends a test that went wrong, so a loaded machine never meets it.
PluginMonitoringTimings fastTimings() {
  return {.overall = 30s, .check_interval = 20ms, .request_timeout = 4500ms};
}

core::RpcReply payloadReply(std::string payload) {
  core::RpcReply reply;
  reply.payload = std::move(payload);
  return reply;
}

// A reply with its error set stands for a request that failed on the bus, so its payload is never
// decoded.
core::RpcReply errorReply(std::string text) {
  core::RpcReply reply;
  reply.error = base::Error(std::move(text));
  return reply;
}

std::vector<std::string> monitoringMessages(const LogCapture& logs) {
  return logs.Messages("agent-core");
}

TEST(PluginMonitoringTest, AsksUntilTheLastInstanceIsGone) {
  LogCapture logs;
  std::atomic<int> answered = 0;
  ScriptedBus bus([&](const ScriptedBus::Call&) {
    // The count goes up before the test: calls 1 and 2 report a running instance and call 3
    // reports none, which gives two pauses and three status checks in the log below.
    if (++answered < 3) {
      return payloadReply(
          R"({"all_stopped":false,"stopped_plugins":[],"running_plugins":["database.Ab12Cd34"]})");
    }
    return payloadReply(R"({"all_stopped":true,"stopped_plugins":[],"running_plugins":[]})");
  });

  handlePluginMonitoringDuringShutdown(bus, fastTimings());

  EXPECT_THAT(monitoringMessages(logs),
              ElementsAre("observing plugin shutdown before final agent exit",
                          "checking status of plugins", "waiting for plugins to stop",
                          "checking status of plugins", "waiting for plugins to stop",
                          "checking status of plugins", "all monitored plugins have stopped",
                          "all monitored plugins stopped, agent exiting cleanly"));
  auto waiting = logs.Find("waiting for plugins to stop");
  ASSERT_TRUE(waiting);
  const auto* running = LogCapture::Attribute(*waiting, "running_plugins");
  ASSERT_NE(running, nullptr);
  ASSERT_NE(running->As<nlohmann::json>(), nullptr);
  // The list must reach the log as a JSON array, with the instance name as the runtime gave it.
  EXPECT_EQ(*running->As<nlohmann::json>(), nlohmann::json::array({"database.Ab12Cd34"}));
  const auto* interval = LogCapture::Attribute(*waiting, "check_interval");
  ASSERT_NE(interval, nullptr);
  EXPECT_EQ(*interval->As<std::chrono::nanoseconds>(), 20ms);
}

TEST(PluginMonitoringTest, EveryRequestCarriesTheMonitoredNames) {
  // The reply leaves out running_plugins, which the decoder accepts. As the first answer is
  // positive, the default 5 s interval is never waited for.
  ScriptedBus bus([](const ScriptedBus::Call&) { return payloadReply(R"({"all_stopped":true})"); });

  handlePluginMonitoringDuringShutdown(bus);

  auto calls = bus.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].exchange, std::string(core::kPluginControlExchange));
  EXPECT_EQ(calls[0].method, "are_plugins_stopped");
  EXPECT_EQ(calls[0].source, "core");
  EXPECT_TRUE(calls[0].metadata.empty());
  EXPECT_EQ(calls[0].payload,
            R"(["monitoring","script_executor","terminal","database","api_gateway"])");
  // No timings were passed, so this pins the default request timeout.
  EXPECT_EQ(calls[0].timeout, 4500ms);
}

// The simulated time base supplies clock() and Advance(), with which the tests move time
// themselves.
class PluginMonitoringTimingTest : public ::testing::Test,
                                   protected base::testing::SimulatedTime {};

// An answer the phase cannot use ends it at once with the warning of the deadline.
TEST_F(PluginMonitoringTimingTest, UnusableAnswersEndTheWaitAtOnce) {
  struct Case {
    std::string name;
    core::RpcReply reply;
    std::string debug_message;
  };
  // The cases fail at successive steps: the request itself, the JSON parse, the type of a member
  // and the type of a list element. The first is told apart from the rest by its debug message.
  const std::vector<Case> cases = {
      {"no handler",
       errorReply("RPC error from exchange='plugin.v1.control' method='are_plugins_stopped': "
                  "no handler registered for exchange 'plugin.v1.control'"),
       "error checking plugin status"},
      {"not json", payloadReply("plugins are fine"), "error parsing plugin status response"},
      {"wrong type", payloadReply(R"({"all_stopped":"yes"})"),
       "error parsing plugin status response"},
      {"running list of numbers", payloadReply(R"({"all_stopped":false,"running_plugins":[1]})"),
       "error parsing plugin status response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture and a new bus for each case keep the counts and messages below from adding up
    // across cases.
    LogCapture logs;
    ScriptedBus bus([&](const ScriptedBus::Call&) { return c.reply; });
    // The pause is half the overall wait, so a phase that paused and asked again would show in
    // both the clock and the call count.
    const PluginMonitoringTimings timings{.overall = 60s, .check_interval = 30s};
    // Without a single pause between checks.
    EXPECT_TRUE(clock().ReturnsWithoutTimePassing(
        [&] { handlePluginMonitoringDuringShutdown(bus, timings); }));
    EXPECT_EQ(bus.Calls().size(), 1u);
    EXPECT_THAT(monitoringMessages(logs),
                ElementsAre("observing plugin shutdown before final agent exit",
                            "checking status of plugins", c.debug_message, kTimeoutWarning));
    auto warning = logs.Find(kTimeoutWarning);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, logging::kLevelWarn);
    // The warning gives the configured 60 s although no simulated time has passed.
    EXPECT_EQ(*LogCapture::Attribute(*warning, "timeout")->As<std::chrono::nanoseconds>(), 60s);
    EXPECT_EQ(*LogCapture::Attribute(*warning, "reason")->As<std::string>(),
              "one or more monitored plugins did not stop before the shutdown deadline");
    EXPECT_EQ(*LogCapture::Attribute(*warning, "action")->As<std::string>(),
              "agent exit continues; inspect plugin shutdown diagnostics");
  }
}

TEST_F(PluginMonitoringTimingTest, AnInstanceThatStaysKeepsThePhaseToItsDeadline) {
  LogCapture logs;
  ScriptedBus bus([](const ScriptedBus::Call&) {
    return payloadReply(R"({"all_stopped":false,"running_plugins":["terminal.x1y2z3w4"]})");
  });
  // The interval divides the overall wait evenly, so the last test of the deadline falls exactly
  // on it: 600 ms is not less than 600 ms, and no fourth request is sent.
  const PluginMonitoringTimings timings{.overall = 600ms, .check_interval = 200ms};
  const auto started = clock().Now();
  // Declared before the task group, as are the bus and the timings: the group is destroyed first,
  // while what its task refers to still exists, even when an assertion returns early.
  base::Signal done;
  base::TaskGroup phase;
  phase.Go("plugin monitoring", [&] {
    handlePluginMonitoringDuringShutdown(bus, timings);
    done.Close();
  });

  // Requests at 0, 200 and 400 ms; the test after the third pause finds the deadline reached.
  for (std::size_t checks = 1; checks <= 3; ++checks) {
    // Waits until the phase is pausing on the clock. Advancing earlier could move time before the
    // pause was set, and its end would then fall later than the test expects.
    ASSERT_TRUE(clock().WaitForPending(1));
    EXPECT_EQ(bus.Calls().size(), checks);
    // Stops one nanosecond short of the interval, so that a pause that is too short is caught; the
    // next step completes the 200 ms.
    Advance(200ms - 1ns);
    EXPECT_EQ(bus.Calls().size(), checks) << "checked again before the pause was over";
    Advance(1ns);
  }
  // The signal closes only after the phase has returned, so the calls and log lines read below are
  // final.
  ASSERT_TRUE(done.WaitFor(30s));
  phase.Wait();
  auto calls = bus.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Call times are compared as offsets from the start: 0, 200 and 400 ms for i = 0, 1 and 2.
    // Equality is possible because only Advance() moves this clock.
    EXPECT_EQ(calls[i].at - started, i * 200ms);
  }
  EXPECT_TRUE(logs.Find(kTimeoutWarning));
  EXPECT_FALSE(logs.Find("all monitored plugins have stopped"));
}

}  // namespace
}  // namespace belmoric::agent
