#include <chrono>
#include <memory>
#include <string>

#include "internal/modules/plugin_runtime/plugin_runtime.h"

namespace belmoric::plugin_runtime {

namespace {

// Closes a signal whichever way its scope ends.
struct ClosesOnExit {
  base::Signal& signal;
  ~ClosesOnExit() { signal.Close(); }
};

}  // namespace

void PluginRuntime::armRPCStreamMonitor(const std::shared_ptr<PluginInstance>& inst,
                                        base::MonoClock::time_point closed_at) {
  auto restored = std::make_shared<base::Signal>();
  auto done = std::make_shared<base::Signal>();
  auto lifetime = inst->armStreamMonitor(restored, done);
  if (!lifetime) return;
  const base::MonoClock::time_point deadline = closed_at + env_.options.rpc_stream_grace;
  env_.tasks.Go("rpc-stream-monitor", [this, inst, lifetime = *lifetime, restored, done, deadline] {
    runRPCStreamMonitor(inst, lifetime, restored, done, deadline);
  });
}

void PluginRuntime::runRPCStreamMonitor(const std::shared_ptr<PluginInstance>& inst,
                                        const base::Context& lifetime,
                                        std::shared_ptr<base::Signal> restored,
                                        std::shared_ptr<base::Signal> done,
                                        base::MonoClock::time_point deadline) {
  ClosesOnExit closes{*done};
  auto woke = base::WaitAny({restored.get(), &lifetime.Done()}, deadline);
  if (woke == 1u) {
    env_.logger.Trace("rpc stream monitor cancelled", "plugin_id", inst->InstanceID);
    return;
  }
  if (woke) return;
  if (!observePersistentRPCStreamDisconnect(*inst, base::Monotonic().Now())) return;
  recoverPluginProcess(inst, lifetime);
}

bool PluginRuntime::observePersistentRPCStreamDisconnect(PluginInstance& inst,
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

void PluginRuntime::recoverPluginProcess(const std::shared_ptr<PluginInstance>& inst,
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
  if (woke || lifetime.IsDone() || inst->plannedStop()) return;
  inst->markRpcStreamRecoveryForced();
  env_.logger.Warn("plugin stop deadline exceeded; termination initiated", "reason",
                   "plugin did not exit within the graceful stop deadline", "action",
                   "inspect plugin shutdown behavior if termination recurs", "plugin_id", id);
  std::shared_ptr<ChildProcess> process = inst->StartedProcess();
  if (auto killed = env_.options.terminate_process(process.get()); !killed) {
    env_.logger.Error("failed to kill plugin process", "plugin_id", id, "error", killed.error());
    return;
  }
  env_.logger.Info("plugin process force killed after rpc stream closure", "plugin_id", id);
}

}  // namespace belmoric::plugin_runtime
