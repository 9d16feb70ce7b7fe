/*
 * Turns reports about a plugin's RPC stream into changes of the instance's state, log records,
 * events and fresh health snapshots. A closure starts a background task that waits for the
 * stream's return, the end of the instance's lifetime or the end of the grace. Only in the last
 * case, and if the instance confirms the disconnect, does the task go on to end the process, first
 * by cancelling its context and then by termination. The task and the reports run at the same time
 * and meet only in the shared PluginInstance and the two signals given to it.
 */
#include "internal/modules/plugin_runtime/stream_monitor.h"

#include <chrono>
#include <memory>
#include <string>

namespace belmoric::plugin_runtime {

namespace {

// Rounds to the nearest second, with halves going to the even one: 0.4 s gives 0, 1.5 s gives 2
// and 2.5 s also gives 2.
std::int64_t WholeSeconds(std::chrono::nanoseconds elapsed) {
  return std::chrono::round<std::chrono::seconds>(elapsed).count();
}

// Closes a signal whichever way its scope ends.
struct ClosesOnExit {
  base::Signal& signal;
  ~ClosesOnExit() { signal.Close(); }
};

}  // namespace

void StreamMonitor::notifyPluginRPCStreamClosedAt(const std::string& plugin_id,
                                                  base::MonoClock::time_point now) {
  auto inst = table_.find(plugin_id);
  if (!inst) {
    // With no listed instance there is nothing to monitor, so the loss is passed to the workload
    // states under the same ID.
    workloads_.rpcStreamLostDuringGrace(plugin_id);
    return;
  }
  // The instance decides whether this closure counts. If not, no monitor is armed and no snapshot
  // published.
  if (!inst->noteRpcStreamClosed(now)) return;
  env_.logger.Debug("plugin rpc stream closed; awaiting recovery", "plugin_id", plugin_id);
  armRPCStreamMonitor(inst, now);
  health_.publishHealthSnapshot();
}

std::shared_ptr<core::PluginStreamHandle> StreamMonitor::admitPluginRPCStreamAt(
    const std::string& plugin_id,
    const core::PluginControllerInterface::PluginStreamFactory& factory,
    base::MonoClock::time_point now) {
  if (!factory) return nullptr;
  // The stream is registered with the RPC manager while the instance is known to be listed.
  auto admitted = table_.withListed(
      plugin_id, [&](PluginInstance& inst) { return inst.admitRpcStream(factory); });
  // Empty when the plugin is not listed; the factory has then not been called here.
  if (!admitted) return nullptr;
  StreamAdmission& admission = *admitted;
  // Once recovery is committed the process is on its way out, and a returning stream cannot call
  // that off.
  if (admission.recovery_committed) {
    env_.logger.Debug("ignoring rpc stream reconnect after process recovery committed", "plugin_id",
                      plugin_id);
    return nullptr;
  }
  if (!admission.handle) return nullptr;
  if (admission.closed_at) {
    // A plugin may open a short-lived stream for every few calls: the operator hears of the
    // return only of a loss they were told of.
    env_.logger.Log(admission.loss_reported ? logging::kLevelInfo : logging::kLevelDebug,
                    "plugin connection restored", "plugin_id", plugin_id, "downtime",
                    std::chrono::seconds(WholeSeconds(now - *admission.closed_at)));
  }
  health_.publishHealthSnapshot();
  return admission.handle;
}

void StreamMonitor::NotifyPluginOversizedMessage(const std::string& plugin_id,
                                                 std::int64_t observed_bytes,
                                                 std::int64_t limit_bytes) {
  auto inst = table_.find(plugin_id);
  if (!inst) return;
  // The exit watcher closes processExited only after it has drained standard error, which a
  // grandchild can hold open for seconds; a report from the dead connection arrives meanwhile.
  const std::shared_ptr<ChildProcess> process = inst->StartedProcess();
  // Either sign of an exit is enough, and the process may be null if none was started. The test
  // has to come before markOversizedStreamReset, or a process that already crashed would be marked
  // as having had its stream reset.
  if (inst->IsProcessExited() || (process && process->HasExited())) {
    env_.logger.Debug(
        "oversized plugin message observed after process exit; keeping crash "
        "classification",
        "plugin_id", plugin_id);
    return;
  }
  inst->markOversizedStreamReset();
  env_.logger.Error(
      "oversized plugin message", "reason",
      "plugin sent a message exceeding the plugin message-size ceiling; the rpc stream "
      "was reset",
      "action",
      "reduce the plugin's message sizes; reconnect and restart do not consume crash "
      "backoff",
      "plugin_id", plugin_id, "plugin", inst->PluginName, "observed_bytes", observed_bytes,
      "limit_bytes", limit_bytes);
  events_.publishPluginEvent("oversized-message", plugin_id,
                             {{"observed_bytes", std::to_string(observed_bytes)},
                              {"limit_bytes", std::to_string(limit_bytes)}});
  health_.publishHealthSnapshot();
}

void StreamMonitor::NotifyPluginDraining(const std::string& plugin_id, const std::string& reason) {
  auto inst = table_.find(plugin_id);
  if (!inst) {
    env_.logger.Debug("ignoring drain notification for non-running plugin", "plugin_id", plugin_id,
                      "reason", reason);
    return;
  }
  // The process is left running: draining marks the instance and removes its RPC handler, if there
  // is a manager, but nothing here stops it.
  inst->markDraining();
  if (env_.rpc_manager) env_.rpc_manager->UnregisterPluginHandler(plugin_id);
  env_.logger.Info("plugin entered drain mode", "plugin_id", plugin_id, "reason", reason);
  health_.publishHealthSnapshot();
}

void StreamMonitor::armRPCStreamMonitor(const std::shared_ptr<PluginInstance>& inst,
                                        base::MonoClock::time_point closed_at) {
  auto restored = std::make_shared<base::Signal>();
  auto done = std::make_shared<base::Signal>();
  // The instance receives both signals and returns the lifetime to watch. An empty result means
  // that no monitor is to run for this closure.
  auto lifetime = inst->armStreamMonitor(restored, done);
  if (!lifetime) return;
  // Counted from the closure, not from the start of the task. With a grace of 600 ms, a task that
  // starts 50 ms late waits only the remaining 550 ms.
  const base::MonoClock::time_point deadline = closed_at + env_.options.rpc_stream_grace;
  // The task shares ownership of the instance, which may leave the table meanwhile. It holds only
  // a plain pointer to this StreamMonitor, which therefore has to outlive it.
  env_.tasks.Go("rpc-stream-monitor", [this, inst, lifetime = *lifetime, restored, done, deadline] {
    runRPCStreamMonitor(inst, lifetime, restored, done, deadline);
  });
}

void StreamMonitor::runRPCStreamMonitor(const std::shared_ptr<PluginInstance>& inst,
                                        const base::Context& lifetime,
                                        std::shared_ptr<base::Signal> restored,
                                        std::shared_ptr<base::Signal> done,
                                        base::MonoClock::time_point deadline) {
  // Closes `done` on every return, and after recovery has finished when it comes to that, so a
  // waiter on `done` is not left hanging.
  ClosesOnExit closes{*done};
  // The result is the index of the signal that woke it: 0 for restored, 1 for the end of the
  // lifetime, empty when the deadline passed.
  auto woke = base::WaitAny({restored.get(), &lifetime.Done()}, deadline);
  if (woke == 1u) {
    env_.logger.Trace("rpc stream monitor cancelled", "plugin_id", inst->InstanceID);
    return;
  }
  if (woke) return;
  // The timer alone does not condemn the process: the instance is asked again, and without a
  // confirmed disconnect nothing is stopped.
  if (!observePersistentRPCStreamDisconnect(*inst, base::Monotonic().Now())) return;
  recoverPluginProcess(inst, lifetime);
}

bool StreamMonitor::observePersistentRPCStreamDisconnect(PluginInstance& inst,
                                                         base::MonoClock::time_point now) {
  auto disconnected_for = inst.observePersistentDisconnect(now, env_.options.rpc_stream_grace);
  if (!disconnected_for) return false;
  env_.logger.Warn("plugin connection remains unavailable", "reason",
                   "plugin rpc stream remained closed beyond the recovery grace period", "action",
                   "automatic process recovery is starting; inspect repeated disconnects",
                   "plugin_id", inst.InstanceID, "disconnected_for",
                   std::chrono::round<std::chrono::seconds>(*disconnected_for));
  return true;
}

// Asks first and forces later: the context is cancelled, the process gets rpc_recovery_exit_wait
// to exit, and only then is it terminated. A module shutdown or a planned stop takes precedence,
// as it ends the process itself.
void StreamMonitor::recoverPluginProcess(const std::shared_ptr<PluginInstance>& inst,
                                         const base::Context& lifetime) {
  const std::string& id = inst->InstanceID;
  if (env_.moduleEnding()) {
    env_.logger.Debug("rpc stream closed during shutdown - not forcing restart", "plugin_id", id);
    return;
  }
  if (inst->plannedStop()) return;
  env_.logger.Debug("cancelling plugin context for graceful shutdown", "plugin_id", id);
  if (inst->ContextCancel) inst->ContextCancel();
  auto woke = base::WaitAny({&inst->processExited(), &lifetime.Done()},
                            base::Monotonic().After(env_.options.rpc_recovery_exit_wait));
  if (woke == 0u) {
    env_.logger.Info("plugin process exited gracefully after rpc stream closure", "plugin_id", id);
    return;
  }
  // WaitAny reports a single outcome, so after a time-out the lifetime and the planned stop are
  // checked once more, in case either came during the wait. Termination is then left to that stop.
  if (woke || lifetime.IsDone() || inst->plannedStop()) return;
  // Marked before the termination, so the mark is already set when the resulting exit is noticed.
  inst->markRpcStreamRecoveryForced();
  env_.logger.Warn("plugin stop deadline exceeded; termination initiated", "reason",
                   "plugin did not exit within the graceful stop deadline", "action",
                   "inspect plugin shutdown behavior if termination recurs", "plugin_id", id);
  // The local shared pointer keeps the process object alive while terminate_process works on the
  // raw pointer.
  std::shared_ptr<ChildProcess> process = inst->StartedProcess();
  if (auto killed = env_.options.terminate_process(process.get()); !killed) {
    env_.logger.Error("failed to kill plugin process", "plugin_id", id, "error", killed.error());
    return;
  }
  env_.logger.Info("plugin process force killed after rpc stream closure", "plugin_id", id);
}

}  // namespace belmoric::plugin_runtime
