#include <mutex>
#include <string>
#include <vector>

#include "internal/modules/plugin_runtime/control_records.h"
#include "internal/modules/plugin_runtime/control_reply.h"
#include "internal/modules/plugin_runtime/plugin_runtime.h"

namespace belmoric::plugin_runtime {

core::RpcReply PluginRuntime::handleGetRunningPluginsRequest() {
  std::vector<RunningPluginStatus> plugins;
  {
    std::lock_guard lock(pluginsMutex_);
    for (const auto& [id, inst] : runningPlugins_)
      plugins.push_back({inst->PluginName, inst->Version});
  }
  auto encoded = encodeRunningPlugins(std::move(plugins));
  if (!encoded) return ControlFailure(base::Wrap(encoded.error(), "marshal running plugins reply"));
  return ControlReply(std::move(*encoded));
}

core::RpcReply PluginRuntime::handleGetWorkloadStateRequest(const std::string& payload) {
  if (payload.empty()) {
    return ControlFailure(base::Error("get_workload_state requires a plugin name payload"));
  }
  WorkloadState::Snapshot state;
  if (auto inst = findRunningPluginByName(payload)) {
    if (auto reported = lookupWorkloadState(inst->InstanceID)) state = reported->snapshot();
  }
  auto encoded = encodeWorkloadStateReply(state.busy, state.workload_class, state.detail);
  if (!encoded) return ControlFailure(base::Wrap(encoded.error(), "marshal workload state reply"));
  return ControlReply(std::move(*encoded));
}

core::RpcReply PluginRuntime::handleSetPendingUpgradeRequest(const std::string& payload) {
  auto status = decodePendingUpgradeStatus(payload);
  if (!status) return ControlFailure(base::Wrap(status.error(), "invalid pending upgrade payload"));
  if (status->plugin.empty()) {
    return ControlFailure(base::Error("pending upgrade record requires a plugin name"));
  }
  {
    std::lock_guard lock(pendingUpgradesMu_);
    pendingUpgrades_[status->plugin] = *status;
  }
  publishHealthSnapshot();
  return ControlReply("ok");
}

core::RpcReply PluginRuntime::handleClearPendingUpgradeRequest(const std::string& payload) {
  if (payload.empty()) {
    return ControlFailure(base::Error("clear_pending_upgrade requires a plugin name payload"));
  }
  {
    std::lock_guard lock(pendingUpgradesMu_);
    pendingUpgrades_.erase(payload);
  }
  publishHealthSnapshot();
  return ControlReply("ok");
}

std::shared_ptr<PluginInstance> PluginRuntime::findRunningPluginByName(
    const std::string& name) const {
  return isPluginRunning(name);
}

std::optional<PendingUpgradeStatus> PluginRuntime::pendingUpgradeFor(const std::string& name) {
  std::lock_guard lock(pendingUpgradesMu_);
  auto found = pendingUpgrades_.find(name);
  if (found == pendingUpgrades_.end()) return std::nullopt;
  return found->second;
}

}  // namespace belmoric::plugin_runtime
