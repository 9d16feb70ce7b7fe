#include <cstdlib>
#include <string>

#include "internal/base/go_parse.h"
#include "internal/base/saturating_duration.h"
#include "internal/configutil/client.h"
#include "internal/modules/plugin_runtime/output/dump_directory.h"
#include "internal/modules/plugin_runtime/plugin_runtime.h"

namespace belmoric::plugin_runtime {

namespace {

constexpr std::chrono::seconds kFallbackStartTimeout{30};
constexpr std::int64_t kFallbackRestartDelaySecs = 10;

}  // namespace

std::optional<std::int64_t> parseLeadingInt(std::string_view text) {
  auto value = base::SscanfD(text);
  if (!value) return std::nullopt;
  return *value;
}

std::int64_t getIntConfigOrDefault(std::string_view key, const core::Metadata& metadata,
                                   std::int64_t fallback) {
  auto found = metadata.find(std::string(key));
  if (found == metadata.end() || found->second.empty()) return fallback;
  auto value = base::GoAtoi(found->second);
  return value ? *value : fallback;
}

std::string PluginRuntime::fetchConfigValue(std::string_view key, const std::string& fallback) {
  std::string value;
  auto read = messageBus_ ? configutil::Get(base::Context::Background(), messageBus_, key, &value)
                          : base::Result<>(base::Fail(base::Error("message bus is not set")));
  if (!read) {
    logger_.Debug("failed to get/parse config key as string, using fallback", "config_key", key,
                  "error", read.error(), "fallback", fallback);
    return fallback;
  }
  if (value.empty()) {
    logger_.Debug("config key is empty, using fallback value", "config_key", key, "fallback",
                  fallback);
    return fallback;
  }
  return value;
}

void PluginRuntime::loadConfiguration() {
  pluginDirectoryPath_ = fetchConfigValue("agent.plugin_dir", "");

  const std::int64_t configured = agentConfig_->GetHeartbeatIntervalSeconds();
  const std::string heartbeat =
      fetchConfigValue("agent.heartbeat_interval_seconds", std::to_string(configured));
  if (auto parsed = base::SscanfD(heartbeat)) {
    heartbeatIntervalSecs_ = *parsed;
  } else {
    heartbeatIntervalSecs_ = configured;
    logging::LogDegradation(logger_, "plugin heartbeat interval defaulted",
                            "configured heartbeat interval is invalid",
                            "correct the plugin heartbeat interval configuration",
                            "failed to parse plugin heartbeat interval", parsed.error(),
                            "heartbeat_value", heartbeat, "default_seconds", configured);
  }

  defaultRestartPolicy_ = fetchConfigValue("agent.plugins.restart_policy", "always");
  defaultRestartDelaySecs_ =
      parseLeadingInt(fetchConfigValue("agent.plugins.restart_delay_seconds", "10"))
          .value_or(kFallbackRestartDelaySecs);
  logger_.Debug("configuration loaded", "plugin_dir", pluginDirectoryPath_, "heartbeat",
                heartbeatIntervalSecs_, "restart_policy", defaultRestartPolicy_, "restart_delay",
                defaultRestartDelaySecs_);
}

std::int64_t PluginRuntime::currentHeartbeatIntervalSecs() {
  auto value = parseLeadingInt(
      fetchConfigValue("agent.heartbeat_interval_seconds", std::to_string(heartbeatIntervalSecs_)));
  if (value && *value > 0) return *value;
  return heartbeatIntervalSecs_;
}

std::chrono::nanoseconds PluginRuntime::currentPluginStartTimeout() {
  auto value = parseLeadingInt(fetchConfigValue("agent.plugin_start_timeout_seconds", "30"));
  if (value && *value > 0) return base::SaturatingSeconds(*value);
  return kFallbackStartTimeout;
}

std::string PluginRuntime::crashDumpDir() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string log_file = messageBus_ ? fetchConfigValue("agent.log_file_path", "") : "";
  return plugin_runtime::crashDumpDir(tmpdir == nullptr ? "" : tmpdir, log_file);
}

std::pair<std::string, std::int64_t> PluginRuntime::extractRestartPolicyFromMetadata(
    const core::Metadata& metadata) const {
  std::string policy = defaultRestartPolicy_;
  if (auto found = metadata.find("restart_policy");
      found != metadata.end() && !found->second.empty()) {
    policy = found->second;
  }
  return {policy,
          getIntConfigOrDefault("restart_delay_seconds", metadata, defaultRestartDelaySecs_)};
}

}  // namespace belmoric::plugin_runtime
