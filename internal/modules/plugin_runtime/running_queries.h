#pragma once

#include <string>

#include "internal/core/rpc_handler.h"
#include "internal/modules/plugin_runtime/health_publisher.h"
#include "internal/modules/plugin_runtime/instance_table.h"
#include "internal/modules/plugin_runtime/pending_upgrades.h"
#include "internal/modules/plugin_runtime/workload.h"

namespace belmoric::plugin_runtime {

// What the plugin manager asks about running plugins before a lifecycle change, and the deferred
// upgrades it reports: "get_running_plugins", "get_workload_state", "set_pending_upgrade" and
// "clear_pending_upgrade". Holds no state of its own.
class RunningQueries {
 public:
  RunningQueries(const InstanceTable& table, const WorkloadStates& workloads,
                 PendingUpgrades& pending, HealthPublisher& health)
      : table_(table), workloads_(workloads), pending_(pending), health_(health) {}

  core::RpcReply handleGetRunningPluginsRequest() const;
  // The workload the first instance of the named plugin last reported; idle when none did.
  core::RpcReply handleGetWorkloadStateRequest(const std::string& payload) const;
  core::RpcReply handleSetPendingUpgradeRequest(const std::string& payload);
  core::RpcReply handleClearPendingUpgradeRequest(const std::string& payload);

 private:
  const InstanceTable& table_;
  const WorkloadStates& workloads_;
  PendingUpgrades& pending_;
  HealthPublisher& health_;
};

}  // namespace belmoric::plugin_runtime
