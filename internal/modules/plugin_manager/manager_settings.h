#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"
#include "internal/modules/plugin_manager/repo_settings.h"
#include "internal/modules/plugin_manager/upgrade_behavior.h"

namespace belmoric::plugin_manager {

inline constexpr std::string_view kPluginDirKey = "agent.plugin_dir";
inline constexpr std::string_view kCheckIntervalKey = "agent.plugin_check_interval";
inline constexpr std::string_view kUpgradeBeforeStartKey = "agent.plugin_upgrade_before_start";
inline constexpr std::string_view kUpgradeAfterStartKey = "agent.plugin_upgrade_after_start";
inline constexpr std::string_view kDownloadStallTimeoutKey = "agent.plugin_download_stall_timeout";
inline constexpr std::string_view kDefaultDownloadStallTimeout = "10s";
inline constexpr std::string_view kIdleSweepIntervalKey = "agent.plugin_idle_sweep_interval";
inline constexpr std::string_view kDefaultIdleSweepInterval = "30s";
inline constexpr std::chrono::seconds kIdleSweepInterval{30};
inline constexpr std::string_view kInstallRetryMaxKey = "agent.plugin_install_retry_max";
inline constexpr std::string_view kDefaultInstallRetryMax = "6h";
// The first wait after a failed install when no periodic check sets it.
inline constexpr std::chrono::minutes kInstallRetryFirstWithoutChecks{1};

// The manager's settings besides the plugin directory, each with its fallback applied.
struct ManagerSettings {
  std::chrono::nanoseconds check_interval{};
  UpgradeBehavior upgrade_before_start = UpgradeBehavior::kUpgrade;
  std::chrono::nanoseconds upgrade_after_start{};
  // How long a parked change waits for a sweep when no workload reports idle; never zero.
  std::chrono::nanoseconds idle_sweep_interval{};
  // The longest wait before a version whose install failed is tried again; zero: no wait.
  std::chrono::nanoseconds install_retry_max{};
  RepoSettings repo{};
};

// Reads settings through the configuration service; a failed lookup takes the fallback.
class SettingsReader {
 public:
  SettingsReader(std::shared_ptr<core::MessageBus> bus, logging::Logger logger)
      : bus_(std::move(bus)), logger_(std::move(logger)) {}

  std::string getConfigValue(std::string_view key, std::string_view fallback) const;
  // A duration, "skip" for zero; a negative or unparsable value takes `fallback`.
  std::chrono::nanoseconds getDurationConfig(std::string_view key, std::string_view fallback,
                                             std::string_view label) const;
  UpgradeBehavior getUpgradeBehavior() const;
  // A parked change is always swept again some time: zero, "skip" or a bad value take the
  // default.
  std::chrono::nanoseconds getIdleSweepInterval() const;
  // An unusable key is logged at ERROR and leaves the key unset, so every index is refused.
  // The stall time-out is a duration; zero or "skip" leaves requests without one.
  RepoSettings getRepoSettings() const;

  // After the plugin directory: the repository (index URL, key, CA file), then the check
  // settings.
  ManagerSettings Read() const;

 private:
  const std::shared_ptr<core::MessageBus> bus_;
  const logging::Logger logger_;
};

}  // namespace belmoric::plugin_manager
