/*
 * Answers the plugin manager's control requests, checking any payload first so that a bad one gets
 * a failure reply before anything is read or changed. The two queries encode what the shared
 * tables hold; the two upgrade calls change the pending records and then publish health.
 */
#include "internal/modules/plugin_runtime/running_queries.h"

#include <string>
#include <utility>
#include <vector>

#include "internal/modules/plugin_runtime/control_records.h"
#include "internal/modules/plugin_runtime/control_reply.h"

namespace belmoric::plugin_runtime {

core::RpcReply RunningQueries::handleGetRunningPluginsRequest() const {
  std::vector<RunningPluginStatus> plugins;
  // Entries are not merged by name: two instances of one plugin give two entries.
  for (const auto& inst : table_.instances())
    plugins.push_back({inst->PluginName, inst->Version});
  auto encoded = encodeRunningPlugins(std::move(plugins));
  if (!encoded) return ControlFailure(base::Wrap(encoded.error(), "marshal running plugins reply"));
  return ControlReply(std::move(*encoded));
}

core::RpcReply RunningQueries::handleGetWorkloadStateRequest(const std::string& payload) const {
  if (payload.empty()) {
    return ControlFailure(base::Error("get_workload_state requires a plugin name payload"));
  }
  // Stays at its defaults when the plugin is not running or has reported nothing; both still get a
  // successful reply.
  WorkloadState::Snapshot state;
  if (auto inst = table_.isPluginRunning(payload)) {
    // Looked up by instance ID, so a report filed under an earlier instance's ID is not used.
    if (auto reported = workloads_.lookupWorkloadState(inst->InstanceID))
      state = reported->snapshot();
  }
  auto encoded = encodeWorkloadStateReply(state.busy, state.workload_class, state.detail);
  if (!encoded) return ControlFailure(base::Wrap(encoded.error(), "marshal workload state reply"));
  return ControlReply(std::move(*encoded));
}

core::RpcReply RunningQueries::handleSetPendingUpgradeRequest(const std::string& payload) {
  auto status = decodePendingUpgradeStatus(payload);
  if (!status) return ControlFailure(base::Wrap(status.error(), "invalid pending upgrade payload"));
  if (status->plugin.empty()) {
    return ControlFailure(base::Error("pending upgrade record requires a plugin name"));
  }
  // Stored before publishing, or the snapshot could not reflect this record.
  pending_.set(*status);
  health_.publishHealthSnapshot();
  return ControlReply("ok");
}

core::RpcReply RunningQueries::handleClearPendingUpgradeRequest(const std::string& payload) {
  if (payload.empty()) {
    return ControlFailure(base::Error("clear_pending_upgrade requires a plugin name payload"));
  }
  // The reply is "ok" whether or not a record existed.
  pending_.clear(payload);
  health_.publishHealthSnapshot();
  return ControlReply("ok");
}

}  // namespace belmoric::plugin_runtime
