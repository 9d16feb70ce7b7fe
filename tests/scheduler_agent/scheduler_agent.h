#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/agent_process/agent_process.h"
#include "tests/plugin_runtime/plugin_agent.h"

// Schedules in the real program: the test plugin plays "database" (configuration store and
// key-value store in files that survive a restart) and pushes "agent.schedules"; the commands the
// scheduler fires start an on-demand test plugin "probe" that records them.
namespace belmoric::tests::scheduler_agent {

inline constexpr char kSchedules[] = "agent.schedules";

std::string UTCText(std::chrono::system_clock::time_point time);

// A one-time schedule of the probe's "run" command.
nlohmann::json OneTime(const std::string& id, std::chrono::system_clock::time_point run_at,
                       bool catch_up);
// A repeating schedule of the probe's "run" command, in UTC.
nlohmann::json Repeating(const std::string& id, const std::string& cron);

// The bytes of a push of the schedules `document` in `version`.
std::string PushBytes(std::uint64_t version, const std::string& document);

// The commands the probe received for one schedule.
std::vector<nlohmann::json> CommandsOf(const std::vector<nlohmann::json>& commands,
                                       const std::string& schedule_id);

// What every scheduled command carries when it reaches the probe.
void ExpectScheduledCommand(const nlohmann::json& command);

// The stored runtime state: the rows by schedule id.
std::map<std::string, nlohmann::json> StoredRows(const std::string& kv_file);

class SchedulerAgentTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The "database" plugin of one run: both stores served from their files and every message it
  // receives recorded in `messages`; then `steps`, and it holds until the agent ends its streams.
  void InstallDatabase(const std::string& messages, const std::string& steps);
  // The on-demand "probe": records every "run" command in `requests` and stays up until the
  // test writes `done`.
  void InstallProbe(const std::string& requests, const std::string& done);
  // Installs `name`, or gives the installed one a new script.
  void Install(const std::string& name, const std::string& script);

  void Stop(AgentProcess& run);

  std::string StoreFile() const { return agent_.dir().File("store/state.json"); }
  std::string KvFile() const { return agent_.dir().File("store/kv.json"); }

  plugin_runtime::PluginAgent agent_;
};

}  // namespace belmoric::tests::scheduler_agent
