/*
 * Builds the inputs and reads back the results of the scheduler tests: schedule documents and push
 * bytes go in, probe records and the key-value file come out. The fixture writes a script for each
 * test plugin, and the agent runs them once a test serves it. Both database files keep their paths
 * from one run to the next, so a second agent finds what the first one stored. Scripts are
 * installed before the agent starts, and the stored rows are best read after Stop, when the final
 * store is done.
 */
#include "tests/scheduler_agent/scheduler_agent.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal/base/rfc3339.h"
#include "plugin-sdk/sdk/configsync/compute_hash.h"
#include "proto/config/config_sync.pb.h"

namespace belmoric::tests::scheduler_agent {

using std::chrono::system_clock;

// Fractions are cut off, not rounded: 12:00:05.900 gives the text for 12:00:05. Tests compare
// these texts directly with recorded stamps.
std::string UTCText(system_clock::time_point time) {
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(time), base::TimeZone::kUTC);
}

nlohmann::json OneTime(const std::string& id, system_clock::time_point run_at, bool catch_up) {
  return {{"schedule_id", id},         {"plugin_name", "probe"}, {"action", "run"},
          {"run_at", UTCText(run_at)}, {"timezone", "UTC"},      {"enabled", true},
          {"catch_up", catch_up}};
}

nlohmann::json Repeating(const std::string& id, const std::string& cron) {
  return {{"schedule_id", id}, {"plugin_name", "probe"}, {"action", "run"},
          {"cron", cron},      {"timezone", "UTC"},      {"enabled", true}};
}

std::string PushBytes(std::uint64_t version, const std::string& document) {
  config::v1::ConfigSyncPush push;
  push.set_config_type(kSchedules);
  push.set_version(version);
  push.set_desired_config(document);
  // The hash covers the same text that is sent as the desired config, so the two agree.
  push.set_content_hash(configsync::ComputeHash(document).value());
  return push.SerializeAsString();
}

std::vector<nlohmann::json> CommandsOf(const std::vector<nlohmann::json>& commands,
                                       const std::string& schedule_id) {
  std::vector<nlohmann::json> found;
  for (const auto& command : commands) {
    // The records are const, so operator[] cannot add a missing key: each record must have
    // "metadata" with a "schedule_id".
    if (command["metadata"]["schedule_id"] == schedule_id) found.push_back(command);
  }
  return found;
}

void ExpectScheduledCommand(const nlohmann::json& command) {
  EXPECT_EQ(command["exchange"], "probe.v1.control") << command.dump();
  EXPECT_EQ(command["method"], "run") << command.dump();
  const auto& metadata = command["metadata"];
  EXPECT_EQ(metadata["bus_source"], "scheduler") << command.dump();
  EXPECT_EQ(metadata["bus_topic"], "run_probe") << command.dump();
  const std::string stamp = metadata.value("bus_timestamp", "");
  auto parsed = base::ParseRFC3339(stamp);
  ASSERT_TRUE(parsed) << command.dump();
  // Formatting the parsed time again must give the same text, so a stamp with a fraction or
  // another offset fails here.
  EXPECT_EQ(UTCText(*parsed), stamp) << "whole seconds in UTC";
}

std::map<std::string, nlohmann::json> StoredRows(const std::string& kv_file) {
  std::ifstream in(kv_file);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::map<std::string, nlohmann::json> rows;
  const auto values = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A missing or half-written file parses to a discarded value, which is no object: the test fails
  // and gets an empty map.
  if (!values.is_object() || !values.contains("scheduler/runtime-state")) {
    ADD_FAILURE() << "no stored runtime state: " << text;
    return rows;
  }
  // The stored value is itself JSON text inside a JSON string, hence the second parse, which
  // throws on malformed text.
  const auto state = nlohmann::json::parse(values["scheduler/runtime-state"].get<std::string>());
  for (const auto& row : state["schedules"])
    rows[row["schedule_id"].get<std::string>()] = row;
  return rows;
}

void SchedulerAgentTest::SetUp() {
  agent_.Configure({"database"});
}

void SchedulerAgentTest::InstallDatabase(const std::string& messages, const std::string& steps) {
  // The steps run after "ready", with the subscriptions already made. They must be empty or end in
  // a newline, because "hold" is appended directly.
  Install("database", "register name=database\nstore-serve state=" + StoreFile() +
                          " kv=" + KvFile() + "\nrecord path=" + messages +
                          "\nsubscribe exchange=config.v1.ack topic=agent.\n"
                          "subscribe exchange=scheduler.v1.event topic=schedule.\nready\n" +
                          steps + "hold\n");
}

void SchedulerAgentTest::InstallProbe(const std::string& requests, const std::string& done) {
  Install("probe",
          "register name=probe\nrpc-open\nrpc-handler exchange=probe.v1.control method=run\n"
          "rpc-record path=" +
              requests +
              "\nrpc-request exchange=plugin.v1.control method=get_running_plugins\nready\n"
              "await-file path=" +
              done + " timeout_ms=120000\n");
}

void SchedulerAgentTest::Install(const std::string& name, const std::string& script) {
  // For an installed plugin only the script changes, so an executable that a test put in its place
  // stays for the next run.
  if (std::filesystem::exists(agent_.VersionDir(name))) {
    agent_.dir().Write("plugins/" + name + "/1.0.0/testplugin.script", script);
  } else {
    agent_.InstallTestPlugin(name, script);
  }
}

void SchedulerAgentTest::Stop(AgentProcess& run) {
  // Before the agent has its handler, SIGTERM would kill it by default and no clean exit code 0
  // would follow.
  ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, plugin_runtime::kStartUp));
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.WaitForExit(plugin_runtime::kShutdown), 0) << run.Err();
}

}  // namespace belmoric::tests::scheduler_agent
