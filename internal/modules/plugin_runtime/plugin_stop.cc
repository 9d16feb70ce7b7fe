/*
 * Stops one plugin on the calling thread, with each public way in ending in stopInstance, which
 * turns a plugin id into a StopOutcome. Two timed waits on the exit event of the instance decide
 * the path: exit in time, exit after a kill, or neither. In the last case a background task takes
 * over the wait and announces the end later. A shared count of running stops ties this to
 * shutdown, where abandonUnterminatedExits first waits for the count to reach zero and only then
 * lets go of the remaining children.
 */
#include "internal/modules/plugin_runtime/plugin_stop.h"

#include <chrono>
#include <string>

namespace belmoric::plugin_runtime {

PluginStopper::StopUnderWay::StopUnderWay(PluginStopper& stopper) : stopper_(stopper) {
  base::MutexLock lock(stopper_.stopsMu_);
  ++stopper_.stopsUnderWay_;
}

PluginStopper::StopUnderWay::~StopUnderWay() {
  base::MutexLock lock(stopper_.stopsMu_);
  // The count and the wake-up share one lock, so a waiter can't miss the last stop. With two
  // parallel stops it goes 2, 1, 0, and only the second destructor notifies.
  if (--stopper_.stopsUnderWay_ == 0) stopper_.stopsIdle_.NotifyAll();
}

void PluginStopper::awaitStopsUnderWay() {
  // Each stop is bounded by its own deadlines.
  base::MutexLock lock(stopsMu_);
  stopsIdle_.Wait(stopsMu_, [this]() BELMORIC_REQUIRES(stopsMu_) { return stopsUnderWay_ == 0; });
}

base::Result<bool> PluginStopper::stopPluginDetailed(const std::string& plugin_id,
                                                     const StopReason& reason) {
  auto outcome = stopInstance(plugin_id, reason);
  // An error wins over the forced flag: an outcome of forced = true with an error reaches the
  // caller as the error alone.
  if (outcome.error) return base::Fail(*outcome.error);
  return outcome.forced;
}

PluginStopper::StopOutcome PluginStopper::stopInstance(const std::string& plugin_id,
                                                       const StopReason& reason) {
  // Counted before the instance leaves the table, and destroyed last because it is declared first.
  // A waiter that sees zero therefore knows that this stop has also finished its cleanup and any
  // hand-over to the retained list.
  const StopUnderWay under_way(*this);
  // Taking the instance out is what makes a stop exclusive: a second caller with the same id gets
  // null here and leaves before any event is published.
  std::shared_ptr<PluginInstance> inst = table_.takeForStop(plugin_id);
  if (!inst) return {.error = base::Errorf("plugin {} not found", plugin_id)};
  workloads_.waitForWorkloadGrace(*inst, reason);
  if (env_.rpc_manager) env_.rpc_manager->SetPluginStopReason(plugin_id, reason);
  env_.logger.Info("stopping plugin: initiating shutdown sequence", "plugin_id", plugin_id,
                   "reason", reason);
  events_.publishPluginEvent("stopping", plugin_id, {{"reason", reason}});
  release_.establishTerminalPluginStop(*inst);

  // The flag can already be true before any wait, so a plugin that then exits within its deadline
  // may still be reported as forced.
  bool forced = inst->rpcStreamRecoveryForced();
  std::optional<base::Error> failure;
  std::shared_ptr<ChildProcess> process = inst->StartedProcess();
  if (!process) {
    env_.logger.Info("no process handle found for plugin", "plugin_id", plugin_id);
  } else {
    const auto pid = static_cast<std::int64_t>(process->pid());
    env_.logger.Debug("waiting for plugin to exit gracefully", "plugin_id", plugin_id, "pid", pid);
    // A zero or negative option means the default: 0 gives 10 s, while 3 s stays 3 s.
    const auto graceful = env_.options.plugin_stop_timeout > std::chrono::nanoseconds::zero()
                              ? env_.options.plugin_stop_timeout
                              : std::chrono::nanoseconds(std::chrono::seconds(10));
    if (waitForProcessExit(*inst, base::Monotonic().After(graceful))) {
      env_.logger.Debug("plugin exited gracefully", "plugin_id", plugin_id, "pid", pid);
    } else {
      forced = true;
      env_.logger.Warn("plugin stop deadline exceeded; termination initiated", "reason",
                       "plugin did not exit within the graceful stop deadline", "action",
                       "inspect plugin shutdown behavior if termination recurs", "plugin_id",
                       plugin_id, "pid", pid);
      auto killed = env_.options.terminate_process(process.get());
      if (killed) {
        env_.logger.Info("plugin process force killed, waiting for death", "plugin_id", plugin_id,
                         "pid", pid);
        // This deadline starts after the kill and adds to the first. With 10 s of grace and a
        // kill_wait of 5 s, a process that never dies holds the stop for 15 s.
        if (!waitForProcessExit(*inst, base::Monotonic().After(env_.options.kill_wait))) {
          env_.logger.Error("process did not die even after force kill", "plugin_id", plugin_id,
                            "pid", pid);
          failure = base::Error("plugin process did not exit after forced termination");
        }
      } else if (processExitConfirmed(process.get())) {
        // The process can end between the missed deadline and the kill, which then fails. A
        // confirmed exit leaves failure empty, so the stop succeeds with forced = true.
        env_.logger.Info("plugin process exit confirmed after termination race", "plugin_id",
                         plugin_id, "pid", pid);
      } else {
        env_.logger.Error("failed to kill plugin process", "plugin_id", plugin_id, "pid", pid,
                          "error", killed.error());
        failure = base::Wrap(killed.error(), "terminate plugin process");
      }
    }
  }

  // Runs on success and failure alike; the third argument tells the release whether the process is
  // known to have ended.
  release_.cleanupPluginResourcesStdio(plugin_id, inst, !failure, reason);
  if (failure) {
    // Once retained, the instance gets its "stopped" event from the background task, so this path
    // must return before the announcements below.
    if (retainUnterminatedPlugin(inst, reason)) return {.forced = forced, .error = failure};
    events_.publishPluginEvent("stopped", plugin_id, {{"reason", reason}});
  }
  env_.logger.Info("plugin stopped", "plugin_id", plugin_id);
  events_.onPluginStopped(inst->PluginName, plugin_id, reason);
  return {.forced = forced, .error = failure};
}

void PluginStopper::stopNotReadyInstance(const std::string& name, const std::string& instance_id) {
  if (auto stopped = stopPluginDetailed(instance_id, "error"); !stopped) {
    logging::LogDegradation(env_.logger, "not-ready plugin cleanup incomplete",
                            "plugin instance could not be stopped after readiness failure",
                            "inspect the plugin process and stop it if it remains active",
                            "failed to stop not-ready plugin instance", stopped.error(), "plugin",
                            name, "instance_id", instance_id);
  }
}

bool PluginStopper::waitForProcessExit(const PluginInstance& inst,
                                       base::MonoClock::time_point deadline) {
  return inst.processExited().WaitUntil(deadline);
}

bool PluginStopper::retainUnterminatedPlugin(const std::shared_ptr<PluginInstance>& inst,
                                             const StopReason& reason) {
  if (!table_.retainUnterminated(inst)) return false;
  // The copied shared_ptr keeps the instance and its exit event alive after the stop returns. The
  // stopper is captured as a bare pointer and must outlive the task.
  env_.tasks.Go("retained-plugin-exit", [this, inst, reason] {
    // The result is the position in the list: 0 for the exit, 1 for exits abandoned at shutdown, 2
    // for destruction, which ends the task without touching the table.
    const auto woken =
        base::WaitAny({&inst->processExited(), &table_.exitWaitsAbandoned(), &env_.destroying});
    if (woken == 2u) return;
    if (woken == 1u) {
      const bool abandoned = table_.exitAbandoned(inst->StartedProcess().get());
      // A process that had exited when the shutdown let go of the others is still reaped by its
      // exit watcher, after a bounded drain of its output.
      if (abandoned || base::WaitAny({&inst->processExited(), &env_.destroying}) != 0u) return;
    }
    // The release comes before the event, so whoever receives "stopped" no longer finds the
    // instance retained. If it returns false, nothing is announced.
    if (!table_.releaseRetained(inst)) return;
    events_.publishPluginEvent("stopped", inst->InstanceID, {{"reason", reason}});
    env_.logger.Info("plugin stopped", "plugin_id", inst->InstanceID);
    events_.onPluginStopped(inst->PluginName, inst->InstanceID, reason);
  });
  return true;
}

void PluginStopper::abandonUnterminatedExits() {
  awaitStopsUnderWay();
  // Decided once for each child, and announced under the same lock: a retained instance's task
  // then knows whether its exit watcher may still end with a reap.
  for (const InstanceTable::SpawnedChild& spawned : table_.abandonUnterminatedExits()) {
    // The table hands out a weak reference; a child object that is already gone has nothing left
    // to wait for.
    auto child = spawned.child.lock();
    if (!child) continue;
    env_.logger.Error("plugin process left running at shutdown", "reason",
                      "plugin process did not exit when it was stopped", "action",
                      "end the process by hand", "plugin_id", spawned.plugin_id, "pid",
                      static_cast<std::int64_t>(child->pid()));
    child->StopWaiting();
  }
}

}  // namespace belmoric::plugin_runtime
