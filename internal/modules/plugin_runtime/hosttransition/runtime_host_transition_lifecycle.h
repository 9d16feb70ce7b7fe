#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/modules/plugin_runtime/hosttransition/host_transition_lifecycle.h"

namespace belmoric::plugin_runtime {

// What host transitions need of the plugin runtime, and no more.
class hostTransitionRuntime {
 public:
  struct Instance {
    std::string id;
    std::string plugin_name;
  };
  // The runtime's table, both parts read under one hold of its lock.
  struct Table {
    // Plugin names in the order of their first registration since the agent started.
    std::vector<std::string> start_order;
    // Every instance in the table, whatever its state.
    std::vector<Instance> instances;
  };
  struct StopResult {
    // The process outlived its graceful deadline and was terminated.
    bool forced = false;
    std::optional<base::Error> error;
  };

  virtual ~hostTransitionRuntime() = default;
  virtual Table PluginTable() = 0;
  // Starts held off for the stop of one plugin.
  struct StartsHeld {
    // Keeps them held off while it lives.
    std::shared_ptr<void> holder;
    // The plugin, then those that a start sequence which would also start it was starting: the
    // plugins to stop.
    std::vector<std::string> names;
  };
  // Keeps the plugin from starting, and ends the starts of it in progress and those of the start
  // sequences that would start it (leaving their instances in the table).
  virtual StartsHeld HoldStartsForStop(const std::string& name) = 0;
  // Stops one instance with the stop reason "suspend": no workload grace, the graceful stop
  // deadline, then termination.
  virtual StopResult StopInstance(const std::string& instance_id) = 0;
  // Starts the plugin with the default restart policy and delay; returns once it has registered.
  virtual base::Result<> StartPlugin(const std::string& name) = 0;
  // Holds the restarts of the plugins after crashes, and lets them go again.
  virtual void HoldRestarts(const std::vector<std::string>& names) = 0;
  virtual void ReleaseRestarts(const std::vector<std::string>& names) = 0;
};

// The coordinator's lifecycle on the plugin runtime. A stop stops every instance of the plugin,
// so that none of them runs on through the reboot while the receipt says the plugin was stopped;
// its outcome is the worst of theirs: any failed stop fails it, else any forced one times it out.
class runtimeHostTransitionLifecycle final : public hostTransitionLifecycle {
 public:
  explicit runtimeHostTransitionLifecycle(std::shared_ptr<hostTransitionRuntime> runtime);

  std::vector<hostTransitionPlugin> Snapshot() override;
  base::Result<> Start(const std::string& name) override;
  base::Result<> Stop(const std::string& name) override;
  void HoldRestarts(const std::vector<std::string>& names) override;
  void ReleaseRestarts(const std::vector<std::string>& names) override;

 private:
  const std::shared_ptr<hostTransitionRuntime> runtime;
};

}  // namespace belmoric::plugin_runtime
