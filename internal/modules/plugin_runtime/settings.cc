/*
 * Turns the text held by the configuration service into typed settings for the plugin runtime,
 * with a default for whatever is missing or unusable. Numeric settings pass their default to
 * fetchConfigValue as text and then parse and range-check the answer, so an unset key takes the
 * same path as a set one. loadConfiguration stores its results in members, and its order matters:
 * the shared descriptor bound is worked out from the reserve read before it. Heartbeat, start
 * timeout and crash dump directory are fetched again at each call and so follow later changes. A
 * start request's metadata is laid over the loaded defaults without asking the service.
 */
#include "internal/modules/plugin_runtime/settings.h"

#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

#include "internal/base/go_parse.h"
#include "internal/base/saturating_duration.h"
#include "internal/config/setting_values.h"
#include "internal/configutil/client.h"
#include "internal/modules/plugin_runtime/output/dump_directory.h"
#include "internal/process/open_file_limit.h"

namespace belmoric::plugin_runtime {

namespace {

// The same 30 seconds stand as text in currentPluginStartTimeout, so the two have to change
// together.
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

// The heartbeat interval, which the agent settings also read, read as they read it: the whole
// text is the number, so that "2.5" is not 2 here while the agent settings keep their 30.
config::SettingRead<std::int64_t> WholeInteger(const std::string& text) {
  return config::IntegerSetting(config::Value(text), config::TextAs::kValue);
}

// Reads the front integer as seconds: "45abc" gives 45 s. A count beyond what 64-bit nanoseconds
// hold, such as 9223372037, becomes the largest duration instead of wrapping, so callers need to
// check only the sign.
config::SettingRead<std::chrono::nanoseconds> LeadingSeconds(const std::string& text) {
  return config::SecondsSetting(config::Value(text), config::TextAs::kLeadingInteger);
}

}  // namespace

// Strict, unlike the service's settings: "7a" and " 7" both give the fallback. The range is left
// to the caller, so "-2" comes back as -2.
std::int64_t getIntConfigOrDefault(std::string_view key, const core::Metadata& metadata,
                                   std::int64_t fallback) {
  auto found = metadata.find(std::string(key));
  if (found == metadata.end() || found->second.empty()) return fallback;
  auto value = base::GoAtoi(found->second);
  return value ? *value : fallback;
}

// A missing bus, a failed read and an empty value all end in the fallback, and the caller cannot
// tell which it was. Callers that warn about bad text therefore warn only about text that was
// really set, because the fallback they pass in parses.
std::string RuntimeSettings::fetchConfigValue(std::string_view key,
                                              const std::string& fallback) const {
  std::string value;
  // The missing bus is turned into an error result here, so that it is logged and answered by the
  // same branch as a failed read.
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

void RuntimeSettings::loadConfiguration(const plugin_host::PluginGRPCServerOptions& fallback) {
  pluginDirectoryPath_ = fetchConfigValue("agent.plugin_dir", "");
  dataDirectoryPath_ = config::DataDirectoryOf(fetchConfigValue("database.db_file_path", ""));
  // Zero is a usable grace; only negative or unparsable text falls back to 2 seconds.
  const auto grace = LeadingSeconds(fetchConfigValue("agent.plugin_group_stop_grace_seconds",
                                                     std::to_string(kFallbackGroupStopGraceSecs)));
  groupStopGrace_ = grace && *grace >= std::chrono::nanoseconds::zero()
                        ? *grace
                        : base::SaturatingSeconds(kFallbackGroupStopGraceSecs);

  // The agent settings' value serves twice: as text when the key is empty or unreadable, which
  // then parses without a warning, and as the number when the key holds something unparsable,
  // which is logged. With 30 there, an empty key gives a quiet 30 and "often" gives 30 with a
  // warning.
  const std::int64_t configured = env_.agent_config->GetHeartbeatIntervalSeconds();
  const std::string heartbeat =
      fetchConfigValue("agent.heartbeat_interval_seconds", std::to_string(configured));
  if (auto parsed = WholeInteger(heartbeat)) {
    heartbeatIntervalSecs_ = *parsed;
  } else {
    heartbeatIntervalSecs_ = configured;
    logging::LogDegradation(env_.logger, "plugin heartbeat interval defaulted",
                            "configured heartbeat interval is invalid",
                            "correct the plugin heartbeat interval configuration",
                            "failed to parse plugin heartbeat interval",
                            base::Error("the value is not a whole number"), "heartbeat_value",
                            heartbeat, "default_seconds", configured, "setting",
                            "agent.heartbeat_interval_seconds");
  }

  defaultRestartPolicy_ = fetchConfigValue("agent.plugins.restart_policy", "always");
  // Only text without an integer at its front gives the default of 10; the sign is not looked at
  // here.
  defaultRestartDelaySecs_ =
      LeadingInteger(fetchConfigValue("agent.plugins.restart_delay_seconds",
                                      std::to_string(kDefaultRestartDelaySeconds)))
          .value_or(kDefaultRestartDelaySeconds);
  // Zero is refused here, unlike for the stop grace: any time up would reach it, and a crashing
  // plugin would always restart after the base delay.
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
  // Zero, negative and unparsable text keep the default as the duration it is, not as the whole
  // seconds it was written out in.
  pluginRecordLimit_.interval = interval && *interval > std::chrono::nanoseconds::zero()
                                    ? *interval
                                    : kFallbackRecordLimit.interval;
  const auto receive_grace = LeadingSeconds(fetchConfigValue(
      kReceiveResetGraceKey,
      std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(fallback.receive_reset_grace).count())));
  // Zero is accepted as a grace; only a negative or unparsable value gives way to the caller's
  // option.
  receiveResetGrace_ = receive_grace && *receive_grace >= std::chrono::nanoseconds::zero()
                           ? *receive_grace
                           : fallback.receive_reset_grace;
  // Zero would reset every Receive stream at its first message that does not go out at once.
  const auto send_timeout = LeadingSeconds(fetchConfigValue(
      kReceiveSendTimeoutKey,
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(fallback.receive_send_timeout)
                         .count())));
  receiveSendTimeout_ = send_timeout && *send_timeout > std::chrono::nanoseconds::zero()
                            ? *send_timeout
                            : fallback.receive_send_timeout;
  // A limit setting that is no positive number keeps the limit's default, and says so.
  const auto warnDefaultRetained = [this](std::string_view key, const std::string& text,
                                          const auto& kept) {
    // The name goes out under both "key" and "setting", because "key" is hidden from text lines
    // and an operator would not see there which setting to correct.
    env_.logger.Warn("plugin limit setting is not a positive integer; default retained", "reason",
                     "configured value could not be used as a limit", "action",
                     "set the configuration key to a positive integer", "key", key, "value", text,
                     "default", kept, "setting", key);
  };
  // Reads one limit, with `kept` as both the fallback text and the answer to unusable text. With
  // 128 kept, an empty setting parses "128" and stays quiet, "7abc" gives 7, and "-3" warns and
  // gives 128. The sign has to be checked before the cast, which would turn -3 into a huge
  // unsigned limit.
  const auto limitSetting = [&](std::string_view key, std::size_t kept) {
    const std::string text = fetchConfigValue(key, std::to_string(kept));
    if (const auto value = LeadingInteger(text); value && *value > 0) {
      return static_cast<std::size_t>(*value);
    }
    warnDefaultRetained(key, text, kept);
    return kept;
  };
  // The loop below takes each target's present value as its default, so the targets must be set to
  // their defaults first; otherwise a second load would fall back to what the first one read.
  pluginLimits_ = fallback.limits;
  pluginStreamDescriptors_ = kDefaultPluginStreamDescriptors;
  reservedDescriptors_ = kDefaultReservedDescriptors;
  // Pairs each key with the member it fills. A further limit needs an entry here and a default
  // assigned above.
  const std::initializer_list<std::pair<std::string_view, std::size_t*>> limit_settings = {
      {"agent.plugin_limits.max_subscriptions", &pluginLimits_.max_subscriptions},
      {"agent.plugin_limits.max_rpc_handlers", &pluginLimits_.max_rpc_handlers},
      {"agent.plugin_limits.max_stream_bridges", &pluginLimits_.max_stream_bridges},
      {"agent.plugin_limits.max_request_threads", &pluginLimits_.max_request_threads},
      {"agent.plugin_limits.max_open_calls", &pluginLimits_.max_open_calls},
      {kMaxStreamDescriptorsKey, &pluginStreamDescriptors_},
      {kReservedDescriptorsKey, &reservedDescriptors_}};
  // The bindings are copies, but the copied pointer still leads to the member, so the assignment
  // reaches it. The old value is read as the default before it is overwritten.
  for (auto [key, limit] : limit_settings)
    *limit = limitSetting(key, *limit);
  // Starts from the type's own defaults, so that a repeated load does not keep an earlier budget.
  stderrBudget_ = OutputBudgetLimit{};
  stderrBudget_.bytes = limitSetting(kStderrBudgetBytesKey, stderrBudget_.bytes);
  // Kept in a variable because the warning below quotes the text as it was configured.
  const std::string budget_interval = fetchConfigValue(
      kStderrBudgetIntervalKey,
      std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(stderrBudget_.interval).count()));
  if (const auto budget_seconds = LeadingSeconds(budget_interval);
      budget_seconds && *budget_seconds > std::chrono::nanoseconds::zero()) {
    stderrBudget_.interval = *budget_seconds;
  } else {
    warnDefaultRetained(kStderrBudgetIntervalKey, budget_interval, stderrBudget_.interval);
  }
  // What is left of the open file limit once the reserve is kept; the limit is read after the
  // agent has raised it. A limit that cannot be read bounds nothing. (The kernel never lets it be
  // unlimited: no hard limit may exceed fs.nr_open.)
  const auto open_files = process::CurrentOpenFileLimit();
  if (!open_files) {
    // As a bound for DescriptorCount::TryTake, the largest value serves as no limit, since a take
    // is refused only when the sum exceeds the bound.
    sharedStreamDescriptors_ = std::numeric_limits<std::size_t>::max();
  } else {
    // The comparison comes first because the unsigned difference would wrap when the reserve is
    // the larger. A soft limit of 1024 with a reserve of 256 leaves 768; a soft limit of 256 or
    // less leaves 0, with which only the first stream of each plugin is still admitted.
    sharedStreamDescriptors_ =
        open_files->soft > reservedDescriptors_
            ? static_cast<std::size_t>(open_files->soft - reservedDescriptors_)
            : 0;
  }
  env_.logger.Debug(
      "configuration loaded", "plugin_dir", pluginDirectoryPath_, "heartbeat",
      heartbeatIntervalSecs_, "restart_policy", defaultRestartPolicy_, "restart_delay",
      defaultRestartDelaySecs_, "restart_backoff_reset", restartBackoffReset_, "max_subscriptions",
      pluginLimits_.max_subscriptions, "max_rpc_handlers", pluginLimits_.max_rpc_handlers,
      "max_stream_bridges", pluginLimits_.max_stream_bridges, "max_request_threads",
      pluginLimits_.max_request_threads, "max_open_calls", pluginLimits_.max_open_calls,
      "max_stream_descriptors", pluginStreamDescriptors_, "reserved_descriptors",
      reservedDescriptors_, "shared_stream_descriptors", sharedStreamDescriptors_,
      "receive_reset_grace", receiveResetGrace_);
}

// Fetches the interval anew and falls back to the one loaded at start. If 12 was loaded, a later
// "7" gives 7, while "0", "-3" or "x" gives 12 again, without a warning.
std::int64_t RuntimeSettings::currentHeartbeatIntervalSecs() const {
  auto value = WholeInteger(
      fetchConfigValue("agent.heartbeat_interval_seconds", std::to_string(heartbeatIntervalSecs_)));
  if (value && *value > 0) return *value;
  return heartbeatIntervalSecs_;
}

// The text "30" covers an unset key and the constant covers unusable text such as "0" or "soon".
std::chrono::nanoseconds RuntimeSettings::currentPluginStartTimeout() const {
  auto value = LeadingSeconds(fetchConfigValue(kPluginStartTimeoutKey, "30"));
  if (value && *value > std::chrono::nanoseconds::zero()) return *value;
  return kFallbackStartTimeout;
}

std::string RuntimeSettings::crashDumpDir() const {
  // getenv returns null for an unset variable, which must not be made into a string, so it is
  // passed on as empty text.
  const char* tmpdir = std::getenv("TMPDIR");
  // Without a bus the answer would be empty as well; asking first spares the debug record of a
  // failed read.
  std::string log_file = env_.bus ? fetchConfigValue("agent.log_file_path", "") : "";
  // The qualified name is needed: inside this member, the plain name would find the member itself
  // and not the free function.
  return plugin_runtime::crashDumpDir(tmpdir == nullptr ? "" : tmpdir, log_file);
}

// Policy and delay fall back separately, so a request may name one and take the other from the
// loaded defaults. The policy text is handed on without being checked against known names.
std::pair<std::string, std::int64_t> RuntimeSettings::extractRestartPolicyFromMetadata(
    const core::Metadata& metadata) const {
  std::string policy = defaultRestartPolicy_;
  // An empty entry counts as absent, just as getIntConfigOrDefault treats the delay.
  if (auto found = metadata.find("restart_policy");
      found != metadata.end() && !found->second.empty()) {
    policy = found->second;
  }
  return {policy,
          getIntConfigOrDefault("restart_delay_seconds", metadata, defaultRestartDelaySecs_)};
}

}  // namespace belmoric::plugin_runtime
