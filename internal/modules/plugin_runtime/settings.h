#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/message_bus.h"
#include "internal/logging/record_limiter.h"
#include "internal/modules/plugin_runtime/output/output_budget.h"
#include "internal/modules/plugin_runtime/runtime_env.h"
#include "internal/modules/plugin_runtime/session/stream_budget.h"
#include "internal/plugin_host/server.h"

namespace belmoric::plugin_runtime {

// How long a launch waits for the plugin to register, in seconds.
inline constexpr std::string_view kPluginStartTimeoutKey = "agent.plugin_start_timeout_seconds";
// The descriptors one plugin's streams may hold, and those that the streams of all plugins leave
// below the open file limit for the agent's own files and further plugins' starts.
inline constexpr std::string_view kMaxStreamDescriptorsKey =
    "agent.plugin_limits.max_stream_descriptors";
inline constexpr std::string_view kReservedDescriptorsKey =
    "agent.plugin_limits.reserved_descriptors";
inline constexpr std::size_t kDefaultReservedDescriptors = 256;
inline constexpr std::string_view kReceiveResetGraceKey =
    "agent.plugins.receive_reset_grace_seconds";
inline constexpr std::string_view kReceiveSendTimeoutKey =
    "agent.plugins.receive_send_timeout_seconds";
// The first pause before a crashed plugin is started again, when neither the plugin's metadata
// nor agent.plugins.restart_delay_seconds gives one that can be used.
inline constexpr std::int64_t kDefaultRestartDelaySeconds = 10;

// The runtime's settings, read through the configuration service with their fallbacks: the ones
// Start loads once, and the ones each launch or registration wait reads again.
//
// The loaded values are written by `loadConfiguration` while Start runs, before anything else
// of the module does, and only read afterwards.
class RuntimeSettings {
 public:
  explicit RuntimeSettings(RuntimeEnv& env) : env_(env) {}

  // Reads the loaded settings; the agent settings must be set. `fallback` holds the plugin limits
  // and the Receive stream's reset grace where the settings name none.
  void loadConfiguration(const plugin_host::PluginGRPCServerOptions& fallback = {});

  // The value of `key`, or `fallback` when it is empty or cannot be had; never fails.
  std::string fetchConfigValue(std::string_view key, const std::string& fallback) const;
  // The heartbeat period handed to a launched plugin.
  std::int64_t currentHeartbeatIntervalSecs() const;
  // How long a launch waits for the plugin to register.
  std::chrono::nanoseconds currentPluginStartTimeout() const;
  std::string crashDumpDir() const;
  // The restart policy and delay a "start" request names, with the defaults for what it leaves
  // out.
  std::pair<std::string, std::int64_t> extractRestartPolicyFromMetadata(
      const core::Metadata& metadata) const;

  std::string pluginDirectoryPath() const { return pluginDirectoryPath_; }
  // The directory of the database file, where the agent keeps its own records; empty when the
  // database path is not set.
  std::string dataDirectoryPath() const { return dataDirectoryPath_; }
  // How long what is left of a plugin's process group has between SIGTERM and SIGKILL once the
  // plugin's own process has ended.
  std::chrono::nanoseconds groupStopGrace() const { return groupStopGrace_; }
  std::int64_t heartbeatIntervalSecs() const { return heartbeatIntervalSecs_; }
  std::string defaultRestartPolicy() const { return defaultRestartPolicy_; }
  std::int64_t defaultRestartDelaySecs() const { return defaultRestartDelaySecs_; }
  // How long a plugin has to stay up after registering for its next restart to come after the
  // base delay again, however often it crashed before.
  std::chrono::nanoseconds restartBackoffReset() const { return restartBackoffReset_; }
  // How many records of one kind a plugin may cause before they are held back, and how often
  // one gets through then.
  const logging::RecordLimit& pluginRecordLimit() const { return pluginRecordLimit_; }
  // What each plugin instance may hold, `fallback` where the settings say nothing usable.
  const plugin_host::PluginLimits& pluginLimits() const { return pluginLimits_; }
  // How much of the agent's log each plugin instance's standard error may take.
  const OutputBudgetLimit& stderrBudget() const { return stderrBudget_; }
  // How long a plugin's Receive stream, once reset, stays open for the plugin to read its end.
  std::chrono::nanoseconds receiveResetGrace() const { return receiveResetGrace_; }
  std::chrono::nanoseconds receiveSendTimeout() const { return receiveSendTimeout_; }
  std::size_t pluginStreamDescriptors() const { return pluginStreamDescriptors_; }
  std::size_t reservedDescriptors() const { return reservedDescriptors_; }
  // The open file limit less the reserve: what the streams of all plugins may hold together.
  std::size_t sharedStreamDescriptors() const { return sharedStreamDescriptors_; }

 private:
  RuntimeEnv& env_;
  std::string pluginDirectoryPath_;
  std::string dataDirectoryPath_;
  std::chrono::nanoseconds groupStopGrace_{};
  std::int64_t heartbeatIntervalSecs_ = 0;
  std::string defaultRestartPolicy_;
  std::int64_t defaultRestartDelaySecs_ = 0;
  std::chrono::nanoseconds restartBackoffReset_{};
  logging::RecordLimit pluginRecordLimit_;
  plugin_host::PluginLimits pluginLimits_;
  OutputBudgetLimit stderrBudget_;
  std::chrono::nanoseconds receiveResetGrace_{};
  std::chrono::nanoseconds receiveSendTimeout_{};
  std::size_t pluginStreamDescriptors_ = kDefaultPluginStreamDescriptors;
  std::size_t reservedDescriptors_ = kDefaultReservedDescriptors;
  std::size_t sharedStreamDescriptors_ = 0;
};

// The value of `key` when present, non-empty and a strict integer, else `fallback`.
std::int64_t getIntConfigOrDefault(std::string_view key, const core::Metadata& metadata,
                                   std::int64_t fallback);

}  // namespace belmoric::plugin_runtime
