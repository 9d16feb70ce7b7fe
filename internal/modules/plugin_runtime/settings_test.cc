/*
 * Checks how configuration text becomes runtime settings, through a started runtime and its
 * captured log. The tests put YAML text into config_, call StartRuntime where the setting is
 * loaded once, and compare what the settings object returns. Settings fetched at each call are
 * changed after the start instead, with no second start. Captured records pile up across starts
 * within a test, so the looping tests that expect warnings compare counts from before and after.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/exchanges.h"
#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::RuntimeTest;

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class SettingsTest : public RuntimeTest {};

TEST_F(SettingsTest, LoadedSettingsParseLeadingIntegers) {
  // Neither this text nor the heartbeat's has an integer at its front, so both numbers below are
  // defaults: 10 from kDefaultRestartDelaySeconds and 30 from the agent settings.
  config_.Set("agent.plugins.restart_delay_seconds", "abc\n");
  config_.Set("agent.heartbeat_interval_seconds", "often\n");
  config_.Set("agent.plugins.restart_policy", "never\n");
  StartRuntime();
  EXPECT_EQ(Internals().settings().defaultRestartDelaySecs(), 10);
  EXPECT_EQ(Internals().settings().heartbeatIntervalSecs(), 30);
  EXPECT_EQ(Internals().settings().defaultRestartPolicy(), "never");
  auto warned = logs_.Records("plugin heartbeat interval defaulted");
  // An assertion that ends the test, since the lines below index the first record.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(module::testing::LogCapture::Attr(warned[0], "heartbeat_value"), "often");
  EXPECT_EQ(module::testing::LogCapture::Attr(warned[0], "default_seconds"), "30");
  EXPECT_EQ(module::testing::LogCapture::Attr(warned[0], "setting"),
            "agent.heartbeat_interval_seconds");
}

// The agent settings and the runtime read the one value alike: what is not a whole number keeps
// the interval the agent settings hold, and the warning says so, rather than the runtime quietly
// using the number at the front of the text.
TEST_F(SettingsTest, AHeartbeatIntervalIsReadAsTheAgentSettingsReadIt) {
  const struct {
    std::string yaml;
    std::int64_t want;
    bool warned;
  } cases[] = {{"45\n", 45, false}, {"2.5\n", 30, true}, {"7abc\n", 30, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    config_.Set("agent.heartbeat_interval_seconds", c.yaml);
    // Records of earlier rounds are still in the log, so only the growth during this round tells
    // whether it warned.
    const std::size_t before = logs_.Records("plugin heartbeat interval defaulted").size();
    StartRuntime();
    EXPECT_EQ(Internals().settings().heartbeatIntervalSecs(), c.want);
    // The reader used at launch refuses the same text and returns the loaded value, so both agree.
    // It logs no such warning itself, which keeps the count below at one.
    EXPECT_EQ(Internals().settings().currentHeartbeatIntervalSecs(), c.want);
    const auto warned = logs_.Records("plugin heartbeat interval defaulted");
    ASSERT_EQ(warned.size() - before, c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(module::testing::LogCapture::Attr(warned.back(), "default_seconds"), "30");
    }
  }
}

TEST_F(SettingsTest, PluginRecordLimitTakesPositiveValuesElseItsDefaults) {
  config_.Set("agent.plugins.log_repeat_burst", "4\n");
  config_.Set("agent.plugins.log_repeat_interval_seconds", "90\n");
  StartRuntime();
  EXPECT_EQ(Internals().settings().pluginRecordLimit().burst, 4);
  EXPECT_EQ(Internals().settings().pluginRecordLimit().interval, 90s);

  // "0" and "-2" parse but are not positive, and "many" does not parse; both ways of failing must
  // lead to the defaults of 10 records and 60 seconds.
  for (const char* unusable : {"0\n", "-2\n", "many\n"}) {
    config_.Set("agent.plugins.log_repeat_burst", unusable);
    config_.Set("agent.plugins.log_repeat_interval_seconds", unusable);
    // The limit is stored at load, so the new text has no effect until the runtime starts again.
    StartRuntime();
    EXPECT_EQ(Internals().settings().pluginRecordLimit().burst, 10) << unusable;
    EXPECT_EQ(Internals().settings().pluginRecordLimit().interval, 60s) << unusable;
  }
}

TEST_F(SettingsTest, ReceiveSendTimeoutTakesPositiveLeadingIntegersElseTheServiceDefault) {
  // "4s" counts by its leading 4, and the quoted empty string is an unset value. The last three
  // are refused for their sign or for having no number, and all of the defaults are the 10 seconds
  // of the server options.
  const struct {
    std::string yaml;
    std::chrono::nanoseconds want;
  } cases[] = {{"3\n", 3s},  {"4s\n", 4s},  {"''\n", 10s},
               {"0\n", 10s}, {"-1\n", 10s}, {"many\n", 10s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    config_.Set("agent.plugins.receive_send_timeout_seconds", c.yaml);
    StartRuntime();
    EXPECT_EQ(Internals().settings().receiveSendTimeout(), c.want);
  }
}

TEST_F(SettingsTest, PluginLimitsTakePositiveLeadingIntegersAndKeepTheirDefaultsOtherwise) {
  constexpr const char* kRefused =
      "plugin limit setting is not a positive integer; default retained";
  // The empty value is the one default without a warning: fetchConfigValue replaces it with the
  // text "128", which parses. "0", "-3" and "many" reach the check as they were set and are
  // reported.
  const struct {
    std::string yaml;
    std::size_t want;
    bool warned;
  } cases[] = {
      {"''\n", 128, false}, {"5\n", 5, false},   {"7abc\n", 7, false},
      {"0\n", 128, true},   {"-3\n", 128, true}, {"many\n", 128, true},
  };
  // These two stay set through every round, to show that each key fills its own limit and that a
  // refused neighbour does not disturb them.
  config_.Set("agent.plugin_limits.max_stream_bridges", "2\n");
  config_.Set("agent.plugin_limits.max_open_calls", "9\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    config_.Set("agent.plugin_limits.max_subscriptions", c.yaml);
    const std::size_t before = logs_.Records(kRefused).size();
    StartRuntime();
    EXPECT_EQ(Internals().settings().pluginLimits().max_subscriptions, c.want);
    EXPECT_EQ(Internals().settings().pluginLimits().max_stream_bridges, 2u);
    EXPECT_EQ(Internals().settings().pluginLimits().max_open_calls, 9u);
    auto warned = logs_.Records(kRefused);
    // Has to end the test on a mismatch, because warned.back() needs at least one record.
    ASSERT_EQ(warned.size() - before, c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(module::testing::LogCapture::Attr(warned.back(), "key"),
                "agent.plugin_limits.max_subscriptions");
      // "key" is hidden from text lines; the operator reads the setting here.
      EXPECT_EQ(module::testing::LogCapture::Attr(warned.back(), "setting"),
                "agent.plugin_limits.max_subscriptions");
    }
  }
}

TEST_F(SettingsTest, StderrBudgetTakesPositiveValuesElseItsDefaults) {
  config_.Set("agent.plugin_limits.stderr_bytes_per_interval", "2048\n");
  config_.Set("agent.plugin_limits.stderr_interval_seconds", "30\n");
  StartRuntime();
  EXPECT_EQ(Internals().settings().stderrBudget().bytes, 2048u);
  EXPECT_EQ(Internals().settings().stderrBudget().interval, 30s);

  for (const char* unusable : {"0\n", "-2\n", "many\n"}) {
    config_.Set("agent.plugin_limits.stderr_bytes_per_interval", unusable);
    config_.Set("agent.plugin_limits.stderr_interval_seconds", unusable);
    const std::size_t before =
        logs_.Records("plugin limit setting is not a positive integer; default retained").size();
    StartRuntime();
    EXPECT_EQ(Internals().settings().stderrBudget().bytes, 1048576u) << unusable;
    EXPECT_EQ(Internals().settings().stderrBudget().interval, 60s) << unusable;
    // Two more records, one for the bytes and one for the interval: each setting is checked and
    // reported separately.
    EXPECT_EQ(
        logs_.Records("plugin limit setting is not a positive integer; default retained").size(),
        before + 2)
        << unusable;
  }
}

TEST_F(SettingsTest, StartTimeoutTakesPositiveLeadingIntegersOnly) {
  // One start is enough, since the timeout is fetched at every call and each case below is seen
  // without a reload.
  StartRuntime();
  const struct {
    std::string yaml;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0\n", 30s},
      {"-5\n", 30s},
      {"45\n", 45s},
      {"45abc\n", 45s},
      {"soon\n", 30s},
      {"''\n", 30s},
      // Beyond what the clock holds: the longest wait there is, never a wrapped one.
      {"9223372036\n", 9223372036s},
      {"9223372037\n", std::chrono::nanoseconds::max()},
      {"10000000000\n", std::chrono::nanoseconds::max()},
      {"9223372036854775807\n", std::chrono::nanoseconds::max()},
  };
  // The edge lies between 9223372036 and 9223372037 because a signed 64-bit count of nanoseconds
  // ends at about 9223372036.85 seconds. The first is kept exactly, the larger ones become the
  // maximum.
  for (const auto& c : cases) {
    config_.Set("agent.plugin_start_timeout_seconds", c.yaml);
    EXPECT_EQ(Internals().settings().currentPluginStartTimeout(), c.want) << c.yaml;
  }
}

TEST_F(SettingsTest, HeartbeatAtLaunchFallsBackToTheLoadedValue) {
  config_.Set("agent.heartbeat_interval_seconds", "12\n");
  StartRuntime();
  EXPECT_EQ(Internals().settings().currentHeartbeatIntervalSecs(), 12);
  // Changed without a new start, so the 7 can only come from a fresh fetch.
  config_.Set("agent.heartbeat_interval_seconds", "7\n");
  EXPECT_EQ(Internals().settings().currentHeartbeatIntervalSecs(), 7);
  for (const char* unusable : {"0\n", "-3\n", "x\n"}) {
    config_.Set("agent.heartbeat_interval_seconds", unusable);
    // The fallback is the 12 from the load, not the 7 returned a moment ago: a value fetched at
    // launch is not remembered.
    EXPECT_EQ(Internals().settings().currentHeartbeatIntervalSecs(), 12) << unusable;
  }
}

TEST_F(SettingsTest, CrashDumpsGoBesideTheLogFile) {
  StartRuntime();
  // Set after the start, because the path is looked up when the directory is asked for. The file
  // name is dropped and crash-dumps takes its place.
  config_.Set("agent.log_file_path", "/var/log/belmoric/agent.log\n");
  EXPECT_EQ(Internals().settings().crashDumpDir(), "/var/log/belmoric/crash-dumps");
}

TEST_F(SettingsTest, RestartPolicyOfAStartRequest) {
  config_.Set("agent.plugins.restart_policy", "error\n");
  config_.Set("agent.plugins.restart_delay_seconds", "4\n");
  StartRuntime();
  // Absent and empty entries both take the loaded "error" and 4. Metadata numbers are strict, so
  // "7a" and " 7" give 4 where a configuration setting would accept the leading 7 of "7a". "-2" is
  // a proper integer and passes through unchanged.
  const struct {
    core::Metadata metadata;
    std::string policy;
    std::int64_t delay;
  } cases[] = {
      {{}, "error", 4},
      {{{"restart_policy", ""}, {"restart_delay_seconds", ""}}, "error", 4},
      {{{"restart_policy", "never"}, {"restart_delay_seconds", "7"}}, "never", 7},
      {{{"restart_delay_seconds", "7a"}}, "error", 4},
      {{{"restart_delay_seconds", " 7"}}, "error", 4},
      {{{"restart_delay_seconds", "-2"}}, "error", -2},
  };
  for (const auto& c : cases) {
    auto [policy, delay] = Internals().settings().extractRestartPolicyFromMetadata(c.metadata);
    EXPECT_EQ(policy, c.policy);
    EXPECT_EQ(delay, c.delay);
  }
}

}  // namespace
}  // namespace belmoric::plugin_runtime
