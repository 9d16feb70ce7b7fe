#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"

namespace belmoric::plugin_manager {

// Removes what plugins that are gone left in the configuration store: the declarations and rows
// of every owner that is neither installed nor running. Declarations without an owner and those
// of the agent's own modules ("agent-core:...") are never touched. Every failure is logged and
// left for the next sweep.
class ConfigJanitor {
 public:
  using RunningCheck = std::function<bool(const std::string& plugin)>;

  // `is_running` tells whether the plugin runtime runs an instance of a plugin.
  ConfigJanitor(std::shared_ptr<core::MessageBus> bus, std::string plugin_dir,
                RunningCheck is_running, logging::Logger logger);

  // One sweep, with a store client of its own on the bus. Runs at the end of a reconcile pass,
  // under the reconcile lock.
  void janitorRemovedPluginConfigs() const;

  // The directories of the installed store; none when it cannot be listed.
  std::optional<std::set<std::string>> installedPluginNames() const;

 private:
  const std::shared_ptr<core::MessageBus> bus_;
  const std::string plugin_dir_;
  const RunningCheck is_running_;
  const logging::Logger logger_;
};

}  // namespace belmoric::plugin_manager
