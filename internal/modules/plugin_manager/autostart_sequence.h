#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"
#include "internal/modules/plugin_manager/autostart_tracking.h"
#include "internal/modules/plugin_manager/reconcile_lock.h"
#include "internal/modules/plugin_manager/start_order.h"
#include "internal/shared/package_manifest.h"

namespace belmoric::plugin_manager {

inline constexpr std::string_view kRequestSource = "plugin_manager";
inline constexpr std::chrono::seconds kStartAllOrderedTimeout{300};

// One roster plugin resolved to its installed, complete, autostart-admissible version.
struct PluginStartInfo {
  std::string Name;
  std::string Version;
  std::string ExecutablePath;
  shared::PackageManifest Manifest;
};

struct ResolvedPlugins {
  std::map<std::string, PluginStartInfo> resolved;
  PluginErrors unresolved;
};

// Resolves each name (once) in the store under `plugin_dir`. A missing or empty active pointer is
// recovered from the newest complete version and written back.
ResolvedPlugins resolvePluginsToStart(const std::string& plugin_dir,
                                      const std::vector<std::string>& names,
                                      const logging::Logger& logger);

CapabilityTable capabilitiesOf(const std::map<std::string, PluginStartInfo>& plugins);

// The ordered form of "start_all_ordered": both keys always written.
base::Result<std::string> encodeAutostartRequest(
    const std::vector<std::string>& ordered, const std::map<std::string, std::string>& versions);

struct AutostartResult {
  std::vector<std::string> started;
  std::map<std::string, std::string> failed;
};
base::Result<AutostartResult> decodeAutostartResult(std::string_view payload);

// Starts the roster in force (the configured list, or the start-time roster while that is empty)
// in dependency order through the plugin runtime, one run at a time with every other pass that
// holds the reconcile lock. A plugin that left the list is never started again by it, and every
// plugin it asks for is tracked as an autostart member, so that a pass stops it once it leaves
// the list.
class AutostartSequence {
 public:
  // `reconcile_lock` is the manager's, which outlives the sequence: the manager's stop ends the
  // listener that runs it before the lock goes.
  AutostartSequence(std::shared_ptr<core::MessageBus> bus, std::string plugin_dir,
                    std::vector<std::string> start_roster, LiveRosterSource live_roster,
                    std::shared_ptr<AutostartTracking> tracking, ReconcileLock& reconcile_lock,
                    logging::Logger logger);

  base::Result<> StartAutostartSequence(const base::Context& ctx) const;

 private:
  const std::shared_ptr<core::MessageBus> bus_;
  const std::string plugin_dir_;
  const std::vector<std::string> start_roster_;
  const LiveRosterSource live_roster_;
  const std::shared_ptr<AutostartTracking> tracking_;
  ReconcileLock& reconcile_lock_;
  const logging::Logger logger_;
};

}  // namespace belmoric::plugin_manager
