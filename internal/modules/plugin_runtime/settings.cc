#include "internal/modules/plugin_runtime/settings.h"

#include <cstdlib>
#include <string>

#include "internal/base/file_path.h"
#include "internal/base/go_parse.h"
#include "internal/base/saturating_duration.h"
#include "internal/config/setting_values.h"
#include "internal/configutil/client.h"
#include "internal/modules/plugin_runtime/output/dump_directory.h"

namespace belmoric::plugin_runtime {

namespace {

constexpr std::chrono::seconds kFallbackStartTimeout{30};
constexpr std::int64_t kFallbackGroupStopGraceSecs = 2;
// Well beyond the minute after which a crash no longer raises the back-off: a plugin that stays
// up ten minutes between its crashes is restarted as promptly as one that crashed once.
constexpr std::int64_t kFallbackRestartBackoffResetSecs = 600;
constexpr logging::RecordLimit kFallbackRecordLimit;

// The configuration service hands every setting over as text, of which the integer at its front
// counts.
config::SettingRead<std::int64_t> LeadingInteger(const std::string& text) {
  return config::IntegerSetting(config::Value(text), config::TextAs::kLeadingInteger);
}

config::SettingRead<std::chrono::nanoseconds> LeadingSeconds(const std::string& text) {
  return config::SecondsSetting(config::Value(text), config::TextAs::kLeadingInteger);
}

}  // namespace

std::int64_t getIntConfigOrDefault(std::string_view key, const core::Metadata& metadata,
                                   std::int64_t fallback) {
  auto found = metadata.find(std::string(key));
  if (found == metadata.end() || found->second.empty()) return fallback;
  auto value = base::GoAtoi(found->second);
  return value ? *value : fallback;
}

std::string RuntimeSettings::fetchConfigValue(std::string_view key,
                                              const std::string& fallback) const {
  std::string value;
  auto read = env_.bus ? configutil::Get(base::Context::Background(), env_.bus, key, &value)
                       : base::Result<>(base::Fail(base::Error("message bus is not set")));
  if (!read) {
    env_.logger.Debug("failed to get/parse config key as string, using fallback", "config_key", key,
                      "error", read.error(), "fallback", fallback);
    return fallback;
  }
  if (value.empty()) {
    env_.logger.Debug("config key is empty, using fallback value", "config_key", key, "fallback",
                      fallback);
    return fallback;
  }
  return value;
}

void RuntimeSettings::loadConfiguration(const plugin_host::PluginLimits& limits) {
  pluginDirectoryPath_ = fetchConfigValue("agent.plugin_dir", "");
  const std::string database = fetchConfigValue("database.db_file_path", "");
  dataDirectoryPath_ = database.empty() ? "" : base::PathDir(database);
  const auto grace = LeadingSeconds(fetchConfigValue("agent.plugin_group_stop_grace_seconds",
                                                     std::to_string(kFallbackGroupStopGraceSecs)));
  groupStopGrace_ = grace && *grace >= std::chrono::nanoseconds::zero()
                        ? *grace
                        : base::SaturatingSeconds(kFallbackGroupStopGraceSecs);

  const std::int64_t configured = env_.agent_config->GetHeartbeatIntervalSeconds();
  const std::string heartbeat =
      fetchConfigValue("agent.heartbeat_interval_seconds", std::to_string(configured));
  if (auto parsed = LeadingInteger(heartbeat)) {
    heartbeatIntervalSecs_ = *parsed;
  } else {
    heartbeatIntervalSecs_ = configured;
    logging::LogDegradation(env_.logger, "plugin heartbeat interval defaulted",
                            "configured heartbeat interval is invalid",
                            "correct the plugin heartbeat interval configuration",
                            "failed to parse plugin heartbeat interval",
                            base::Error("no integer at the front of the value"), "heartbeat_value",
                            heartbeat, "default_seconds", configured);
  }

  defaultRestartPolicy_ = fetchConfigValue("agent.plugins.restart_policy", "always");
  defaultRestartDelaySecs_ =
      LeadingInteger(fetchConfigValue("agent.plugins.restart_delay_seconds",
                                      std::to_string(kDefaultRestartDelaySeconds)))
          .value_or(kDefaultRestartDelaySeconds);
  const auto reset =
      LeadingSeconds(fetchConfigValue("agent.plugins.restart_backoff_reset_seconds",
                                      std::to_string(kFallbackRestartBackoffResetSecs)));
  restartBackoffReset_ = reset && *reset > std::chrono::nanoseconds::zero()
                             ? *reset
                             : base::SaturatingSeconds(kFallbackRestartBackoffResetSecs);
  // Only positive values make a limit; anything else keeps the fallback.
  const auto burst = LeadingInteger(fetchConfigValue("agent.plugins.log_repeat_burst",
                                                     std::to_string(kFallbackRecordLimit.burst)));
  pluginRecordLimit_.burst = burst && *burst > 0 ? *burst : kFallbackRecordLimit.burst;
  const auto interval = LeadingSeconds(fetchConfigValue(
      "agent.plugins.log_repeat_interval_seconds",
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kFallbackRecordLimit.interval)
                         .count())));
  pluginRecordLimit_.interval = interval && *interval > std::chrono::nanoseconds::zero()
                                    ? *interval
                                    : kFallbackRecordLimit.interval;
  pluginLimits_ = limits;
  for (auto [key, limit] : {std::pair{"agent.plugin_limits.max_subscriptions",
                                      &plugin_host::PluginLimits::max_subscriptions},
                            std::pair{"agent.plugin_limits.max_stream_bridges",
                                      &plugin_host::PluginLimits::max_stream_bridges},
                            std::pair{"agent.plugin_limits.max_request_threads",
                                      &plugin_host::PluginLimits::max_request_threads},
                            std::pair{"agent.plugin_limits.max_open_calls",
                                      &plugin_host::PluginLimits::max_open_calls}}) {
    const std::string text = fetchConfigValue(key, std::to_string(pluginLimits_.*limit));
    const auto value = LeadingInteger(text);
    if (value && *value > 0) {
      pluginLimits_.*limit = static_cast<std::size_t>(*value);
      continue;
    }
    env_.logger.Warn("plugin limit setting is not a positive integer; default retained", "reason",
                     "configured value could not be used as a limit", "action",
                     "set the configuration key to a positive integer", "key", key, "value", text,
                     "default", pluginLimits_.*limit);
  }
  env_.logger.Debug("configuration loaded", "plugin_dir", pluginDirectoryPath_, "heartbeat",
                    heartbeatIntervalSecs_, "restart_policy", defaultRestartPolicy_,
                    "restart_delay", defaultRestartDelaySecs_, "restart_backoff_reset",
                    restartBackoffReset_, "max_subscriptions", pluginLimits_.max_subscriptions,
                    "max_stream_bridges", pluginLimits_.max_stream_bridges, "max_request_threads",
                    pluginLimits_.max_request_threads, "max_open_calls",
                    pluginLimits_.max_open_calls);
}

std::int64_t RuntimeSettings::currentHeartbeatIntervalSecs() const {
  auto value = LeadingInteger(
      fetchConfigValue("agent.heartbeat_interval_seconds", std::to_string(heartbeatIntervalSecs_)));
  if (value && *value > 0) return *value;
  return heartbeatIntervalSecs_;
}

std::chrono::nanoseconds RuntimeSettings::currentPluginStartTimeout() const {
  auto value = LeadingSeconds(fetchConfigValue(kPluginStartTimeoutKey, "30"));
  if (value && *value > std::chrono::nanoseconds::zero()) return *value;
  return kFallbackStartTimeout;
}

std::string RuntimeSettings::crashDumpDir() const {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string log_file = env_.bus ? fetchConfigValue("agent.log_file_path", "") : "";
  return plugin_runtime::crashDumpDir(tmpdir == nullptr ? "" : tmpdir, log_file);
}

std::pair<std::string, std::int64_t> RuntimeSettings::extractRestartPolicyFromMetadata(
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
