#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/agent_config_interface.h"
#include "internal/logging/config.h"

namespace belmoric::config::agent {

// The agent settings as one typed record, read from the settings store. Built afresh by every
// GetAgentConfig call and owned by the caller; nothing refreshes it when the store changes.
struct AgentConfig final : core::AgentConfigInterface {
  std::string PluginDir;
  std::int64_t HeartbeatIntervalSeconds = 0;
  std::int64_t PluginStartTimeoutSeconds = 0;
  std::int64_t RpcDefaultTimeoutSeconds = 0;
  // 0 when unset: the setting has no built-in default, and the bus then applies its own.
  std::int64_t BusSubscriberQueueBytes = 0;
  std::vector<std::string> Plugins;
  std::string ConfigFilePath;
  // Absent when the store holds no usable "logging" section.
  std::optional<logging::Config> Logging;

  std::string GetConfigFilePath() const override { return ConfigFilePath; }
  std::int64_t GetHeartbeatIntervalSeconds() const override { return HeartbeatIntervalSeconds; }
  std::string GetPluginDir() const override { return PluginDir; }
  std::int64_t GetPluginStartTimeoutSeconds() const override { return PluginStartTimeoutSeconds; }
  std::vector<std::string> GetPlugins() const override { return Plugins; }
  std::int64_t GetRpcDefaultTimeoutSeconds() const override { return RpcDefaultTimeoutSeconds; }
  std::int64_t GetBusSubscriberQueueBytes() const override { return BusSubscriberQueueBytes; }

  // The logging settings, or the logging defaults when the store held none.
  logging::Config GetLoggingConfig() const;
};

// Reads the record from the store. Never fails: a value it cannot use keeps the default and is
// reported in a WARN record.
AgentConfig GetAgentConfig();

// The logging settings of a "logging" section. Never fails; unusable parts are reported.
logging::Config parseLoggingConfig(const nlohmann::json& section);

// A setting read as an integer: an integer, or text holding a decimal integer. Nothing, after a
// WARN record naming `key`, for anything else.
std::optional<std::int64_t> configInt(std::string_view key, const nlohmann::json& value);

// A setting read as a boolean: a boolean, or text such as "true", "T", "0". Nothing, after a
// WARN record naming `key`, for anything else.
std::optional<bool> configBool(std::string_view key, const nlohmann::json& value);

}  // namespace belmoric::config::agent
