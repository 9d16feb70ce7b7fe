#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"
#include "internal/modules/plugin_runtime/instance_table.h"
#include "internal/modules/plugin_runtime/plugin_instance.h"
#include "internal/modules/plugin_runtime/runtime_env.h"

namespace belmoric::plugin_runtime {

// The latest workload report of one instance.
class WorkloadState {
 public:
  struct Snapshot {
    bool busy = false;
    std::string workload_class;
    std::string detail;
    // Closed at the next report.
    std::shared_ptr<base::Signal> changed;
  };

  Snapshot snapshot() const;
  // Records a report; returns whether the instance was busy before it.
  bool report(bool busy, const std::string& workload_class, const std::string& detail);

 private:
  mutable base::Mutex mu_;
  bool busy_ BELMORIC_GUARDED_BY(mu_) = false;
  std::string workload_class_ BELMORIC_GUARDED_BY(mu_);
  std::string detail_ BELMORIC_GUARDED_BY(mu_);
  // Closed and replaced on every report.
  std::shared_ptr<base::Signal> changed_ BELMORIC_GUARDED_BY(mu_) =
      std::make_shared<base::Signal>();
};

// The workload each instance reports, and the stop grace a busy one gets: a stop for an upgrade or
// the shutdown waits, once per instance, until the workload turns idle, the plugin exits or loses
// its stream, or the class's grace runs out.
//
// workloadMu_ guards the table of states and the instances whose grace is being waited for; it is
// never held while anything waits, and no other lock of the runtime is taken under it.
class WorkloadStates {
 public:
  WorkloadStates(RuntimeEnv& env, const InstanceTable& table) : env_(env), table_(table) {}

  void NotifyPluginWorkloadState(const std::string& plugin_id, bool busy,
                                 const std::string& workload_class, const std::string& detail);
  std::shared_ptr<WorkloadState> lookupWorkloadState(const std::string& plugin_id) const;
  void dropWorkloadState(const std::string& plugin_id);

  // The grace of one instance, for the stop reasons "upgrade" and "shutdown" only.
  void waitForWorkloadGrace(PluginInstance& inst, const StopReason& reason);
  // The grace of every listed instance of the named plugins, or of every listed instance, at once.
  void awaitWorkloadGraceForStopAll(const std::vector<std::string>& names);
  void awaitWorkloadGraceForAllRunning();
  // The end of the stream of an instance that has left the table: a grace waiting for it must
  // still see it.
  void rpcStreamLostDuringGrace(const std::string& plugin_id);

 private:
  void publishWorkloadIdleTransition(const std::string& plugin_id);
  void signalGracefulStop(PluginInstance& inst);
  base::Result<> platformGracefulStopSignal(PluginInstance& inst);
  void awaitWorkloadGraceForInstances(
      const std::vector<std::shared_ptr<PluginInstance>>& instances);

  RuntimeEnv& env_;
  const InstanceTable& table_;
  mutable base::Mutex workloadMu_;
  std::map<std::string, std::shared_ptr<WorkloadState>> workloadStates_
      BELMORIC_GUARDED_BY(workloadMu_);
  // Instances out of the table whose grace is being waited for; each is held by its waiter, which
  // takes it out before it lets go of it.
  std::map<std::string, PluginInstance*> workloadGraceWaits_ BELMORIC_GUARDED_BY(workloadMu_);
};

}  // namespace belmoric::plugin_runtime
