#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/modules/plugin_runtime/instance_table.h"
#include "internal/modules/plugin_runtime/plugin_events.h"
#include "internal/modules/plugin_runtime/plugin_instance.h"
#include "internal/modules/plugin_runtime/plugin_release.h"
#include "internal/modules/plugin_runtime/plugin_stop.h"
#include "internal/modules/plugin_runtime/runtime_env.h"

namespace belmoric::plugin_runtime {

// The suspend stop before a power transition: every instance of the named plugins is signalled
// at once, given one graceful deadline, killed together, and released in parallel, with the stop
// reason "suspend" and no workload grace. Holds no state of its own.
class ParallelStop {
 public:
  ParallelStop(RuntimeEnv& env, InstanceTable& table, PluginStopper& stopper,
               PluginRelease& release, PluginEvents& events)
      : env_(env), table_(table), stopper_(stopper), release_(release), events_(events) {}

  // Runs the four phases with the option deadlines.
  void stopPluginsParallel(const std::set<std::string>& names);

 private:
  std::vector<std::shared_ptr<PluginInstance>> collectAndSignalPlugins(
      const std::set<std::string>& names);
  std::vector<std::shared_ptr<PluginInstance>> waitForGracefulExits(
      const std::vector<std::shared_ptr<PluginInstance>>& instances,
      std::chrono::nanoseconds deadline);
  void forceKillPlugins(const std::vector<std::shared_ptr<PluginInstance>>& instances,
                        std::chrono::nanoseconds deadline);
  void cleanupAllPluginsParallel(const std::vector<std::shared_ptr<PluginInstance>>& instances,
                                 std::chrono::nanoseconds deadline);

  RuntimeEnv& env_;
  InstanceTable& table_;
  PluginStopper& stopper_;
  PluginRelease& release_;
  PluginEvents& events_;
};

}  // namespace belmoric::plugin_runtime
