#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"
#include "internal/modules/plugin_runtime/instance_table.h"
#include "internal/modules/plugin_runtime/plugin_events.h"
#include "internal/modules/plugin_runtime/plugin_instance.h"
#include "internal/modules/plugin_runtime/plugin_release.h"
#include "internal/modules/plugin_runtime/runtime_env.h"
#include "internal/modules/plugin_runtime/workload.h"

namespace belmoric::plugin_runtime {

// The one stop sequence of a planned stop: out of the table, the workload grace for the reasons
// that get one, "stopping", the session closed, the graceful exit wait, the kill, the release,
// "stopped". A process that outlives its kill stays listed until its real exit; the end of the
// module's stop lets go of such exits once no stop is under way.
//
// stopsMu_ guards the count of stops under way; no other lock is taken under it.
class PluginStopper {
 public:
  // What one stop came to. `forced` holds also beside an error: a plugin that outlived its
  // graceful deadline and then could not be killed was still forced.
  struct StopOutcome {
    bool forced = false;
    std::optional<base::Error> error;
  };
  // Held by each stop, parallel ones included, while it runs.
  class StopUnderWay {
   public:
    explicit StopUnderWay(PluginStopper& stopper);
    ~StopUnderWay();
    StopUnderWay(const StopUnderWay&) = delete;
    StopUnderWay& operator=(const StopUnderWay&) = delete;

   private:
    PluginStopper& stopper_;
  };

  PluginStopper(RuntimeEnv& env, InstanceTable& table, WorkloadStates& workloads,
                PluginRelease& release, PluginEvents& events)
      : env_(env), table_(table), workloads_(workloads), release_(release), events_(events) {}

  // Returns whether the process had to be killed.
  base::Result<bool> stopPluginDetailed(const std::string& plugin_id, const StopReason& reason);
  StopOutcome stopInstance(const std::string& plugin_id, const StopReason& reason);
  // Stops, with reason "error", an instance that registered but reported that it failed to start
  // or never became ready; a stop that fails is logged.
  void stopNotReadyInstance(const std::string& name, const std::string& instance_id);
  // At the end of the module's stop, once every stop under way has given up on its process or
  // seen it end: stops waiting for the exits of the plugins that survived their kill, so that the
  // shutdown ends; they stay unreaped, and listed when a stop retained them.
  void abandonUnterminatedExits();

 private:
  bool waitForProcessExit(const PluginInstance& inst, base::MonoClock::time_point deadline);
  bool retainUnterminatedPlugin(const std::shared_ptr<PluginInstance>& inst,
                                const StopReason& reason);
  void awaitStopsUnderWay() BELMORIC_EXCLUDES(stopsMu_);

  RuntimeEnv& env_;
  InstanceTable& table_;
  WorkloadStates& workloads_;
  PluginRelease& release_;
  PluginEvents& events_;
  base::Mutex stopsMu_;
  base::CondVar stopsIdle_;
  int stopsUnderWay_ BELMORIC_GUARDED_BY(stopsMu_) = 0;
};

}  // namespace belmoric::plugin_runtime
