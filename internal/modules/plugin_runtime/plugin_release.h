#pragma once

#include <memory>
#include <string>

#include "internal/modules/plugin_runtime/instance_table.h"
#include "internal/modules/plugin_runtime/plugin_events.h"
#include "internal/modules/plugin_runtime/plugin_instance.h"
#include "internal/modules/plugin_runtime/runtime_env.h"
#include "internal/modules/plugin_runtime/workload.h"

namespace belmoric::plugin_runtime {

// The end of an instance's resources, shared by every path that ends one: the stops, the exit
// watcher, the restart scheduler and a launch whose process did not start. Holds no state of its
// own.
class PluginRelease {
 public:
  PluginRelease(RuntimeEnv& env, InstanceTable& table, WorkloadStates& workloads,
                PluginEvents& events)
      : env_(env), table_(table), workloads_(workloads), events_(events) {}

  // What a planned stop does before it waits for the exit: cancels the stream monitor and waits
  // for it, closes the session, stops the service and cancels the instance's context.
  void establishTerminalPluginStop(PluginInstance& inst);
  // Takes the instance out of the table and lets go of everything it holds; publishes "stopped"
  // when `publish`. What belongs to its identity (workload, RPC registrations) is left alone when
  // another instance holds that identity by now. Waits for the gRPC server at most the server stop
  // timeout.
  void cleanupPluginResourcesStdio(const std::string& plugin_id,
                                   const std::shared_ptr<PluginInstance>& inst, bool publish,
                                   const StopReason& reason);
  // The parallel stop's release: the gRPC server is shut down at once on a task of its own; the
  // "stopped" event follows.
  void cleanupPluginFast(const std::shared_ptr<PluginInstance>& inst, const StopReason& reason);

 private:
  void unregisterPluginRpc(const std::string& plugin_id, PluginInstance& inst);

  RuntimeEnv& env_;
  InstanceTable& table_;
  WorkloadStates& workloads_;
  PluginEvents& events_;
};

}  // namespace belmoric::plugin_runtime
