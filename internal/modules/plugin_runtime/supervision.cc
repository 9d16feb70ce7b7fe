#include <exception>
#include <string>

#include "internal/modules/plugin_runtime/output/forward_plugin_stderr.h"
#include "internal/modules/plugin_runtime/plugin_runtime.h"

namespace belmoric::plugin_runtime {

namespace {

constexpr int kIdleExitStatus = 10;

std::int64_t WholeSeconds(std::chrono::nanoseconds elapsed) {
  return std::chrono::round<std::chrono::seconds>(elapsed).count();
}

}  // namespace

ExitClass classifyExit(const ChildExit& exit) {
  switch (exit.kind) {
    case ChildExit::Kind::kExited:
      if (exit.value == kIdleExitStatus) return {"idle", "idle", kIdleExitStatus};
      // An exit the agent did not ask for is a crash even with status 0; its kind tells the
      // restart policy that it was clean.
      if (exit.value == 0) return {"crash", "normal", 0};
      return {"crash", "crash", exit.value};
    case ChildExit::Kind::kSignaled:
      return {"crash", "crash", -1};
    case ChildExit::Kind::kWaitFailed:
      break;
  }
  return {"error", "error", 0};
}

void PluginRuntime::startPluginMonitoringStdio(const std::shared_ptr<PluginInstance>& inst) {
  inst->beginStreamSupervision();
  // Closed when the standard-error reader has ended; the exit watcher drains what is left.
  auto stderr_done = std::make_shared<base::Signal>();
  env_.tasks.Go("plugin-serve", [this, inst] { serveTask(inst); });
  env_.tasks.Go("plugin-stderr",
                [stderr_done, stream = PluginStderrStream{.pipe = inst->StderrPipe,
                                                          .plugin_name = inst->PluginName,
                                                          .plugin_id = inst->InstanceID,
                                                          .dump_dir = settings_.crashDumpDir(),
                                                          .root_logger = logging::Default(),
                                                          .module_logger = env_.logger}] {
                  forwardPluginStderr(stream, *stderr_done);
                });
  env_.tasks.Go("plugin-exit-watcher",
                [this, inst, stderr_done] { exitWatcher(inst, *stderr_done); });
}

void PluginRuntime::serveTask(const std::shared_ptr<PluginInstance>& inst) {
  const std::string& id = inst->InstanceID;
  struct EndsServing {
    PluginInstance& inst;
    ~EndsServing() { inst.markServeEnded(); }
  } ends_serving{*inst};
  env_.logger.Debug("starting grpc server for plugin over stdio", "plugin_id", id);
  base::Result<> served;
  try {
    served = inst->Session->Serve(*inst->GrpcServer);
  } catch (const std::exception& failure) {
    env_.logger.Error("plugin communication handler error", "plugin_id", id, "error",
                      failure.what());
    if (inst->RegistrationDone->IsClosed()) {
      env_.logger.Debug("registration already completed", "plugin_id", id);
    } else {
      inst->RegistrationResult->TryPut(
          base::Fail(base::Errorf("gRPC server panic: {}", failure.what())));
    }
    return;
  }
  if (served) {
    env_.logger.Debug("grpc server for plugin stopped", "plugin_id", id);
    return;
  }
  env_.logger.Debug("dedicated grpc server error for plugin", "plugin_id", id, "error",
                    served.error());
  if (table_.isListed(*inst)) NotifyPluginRpcStreamClosed(id);
  // Offered even when the exit watcher has released the instance already: a launch waiting for
  // the registration must not wait for its time-out.
  if (inst->RegistrationDone->IsClosed()) {
    env_.logger.Debug("registration already completed", "plugin_id", id);
  } else if (!inst->RegistrationResult->TryPut(
                 base::Fail(base::Wrap(served.error(), "gRPC server failed")))) {
    env_.logger.Warn("plugin registration failure signal dropped", "reason",
                     "registration result channel is full", "action",
                     "inspect plugin registration and communication health", "plugin_id", id);
  }
  env_.logger.Debug("plugin communication server stopped; awaiting stream recovery", "plugin_id",
                    id, "error", served.error());
}

void PluginRuntime::exitWatcher(const std::shared_ptr<PluginInstance>& inst,
                                const base::Signal& stderr_done) {
  std::shared_ptr<ChildProcess> process = inst->StartedProcess();
  // Only the runtime's destruction ends this wait early; the child is then left unreaped.
  if (!process->WaitExited()) return;
  // A grandchild that inherited standard error can keep it open for good: the exit is seen
  // through the pidfd, and what is left to read gets a bounded time.
  drainPluginStderr(*inst->StderrPipe, stderr_done,
                    base::Monotonic().After(env_.options.stderr_drain_timeout));
  const ChildExit reaped = process->Reap();

  const InstanceTable::ExitHandOff exited = table_.handOffExit(inst);
  inst->markProcessExited();
  if (!exited.unplanned) return;
  if (exited.shutting_down) {
    // The module's stop has begun, and its drain may be what ended the plugin: a planned stop,
    // neither a crash nor a reason to restart.
    env_.logger.Debug("plugin process exited", "plugin_id", inst->InstanceID, "reason", "shutdown",
                      "exit_code", static_cast<std::int64_t>(classifyExit(reaped).code));
    cleanupPluginResourcesStdio(inst->InstanceID, inst, true, "shutdown");
    events_.onPluginStopped(inst->PluginName, inst->InstanceID, "shutdown");
    return;
  }
  const ExitClass exit = classifyExit(reaped);
  env_.logger.Debug("plugin process exited", "plugin_id", inst->InstanceID, "reason", exit.reason,
                    "exit_code", static_cast<std::int64_t>(exit.code));
  // A plugin that never registered failed its launch, and the launch has told its caller; a
  // restart would only repeat the failure.
  if (exited.registered && shouldRestartPlugin(*inst, exit.kind, exit.code)) {
    schedulePluginRestart(inst, exit.kind, exit.reason);
    return;
  }
  cleanupPluginResourcesStdio(inst->InstanceID, inst, true, exit.reason);
  events_.onPluginStopped(inst->PluginName, inst->InstanceID, exit.reason);
}

void PluginRuntime::NotifyPluginRpcStreamClosed(const std::string& plugin_id) {
  notifyPluginRPCStreamClosedAt(plugin_id, base::Monotonic().Now());
}

void PluginRuntime::notifyPluginRPCStreamClosedAt(const std::string& plugin_id,
                                                  base::MonoClock::time_point now) {
  auto inst = table_.find(plugin_id);
  if (!inst) {
    workloads_.rpcStreamLostDuringGrace(plugin_id);
    return;
  }
  if (!inst->noteRpcStreamClosed(now)) return;
  env_.logger.Debug("plugin rpc stream closed; awaiting recovery", "plugin_id", plugin_id);
  armRPCStreamMonitor(inst, now);
  health_.publishHealthSnapshot();
}

std::shared_ptr<core::PluginStreamHandle> PluginRuntime::AdmitPluginRPCStream(
    const std::string& plugin_id, const PluginStreamFactory& factory) {
  return admitPluginRPCStreamAt(plugin_id, factory, base::Monotonic().Now());
}

std::shared_ptr<core::PluginStreamHandle> PluginRuntime::admitPluginRPCStreamAt(
    const std::string& plugin_id, const PluginStreamFactory& factory,
    base::MonoClock::time_point now) {
  if (!factory) return nullptr;
  // The stream is registered with the RPC manager while the instance is known to be listed.
  auto admitted = table_.withListed(
      plugin_id, [&](PluginInstance& inst) { return inst.admitRpcStream(factory); });
  if (!admitted) return nullptr;
  StreamAdmission& admission = *admitted;
  if (admission.recovery_committed) {
    env_.logger.Debug("ignoring rpc stream reconnect after process recovery committed", "plugin_id",
                      plugin_id);
    return nullptr;
  }
  if (!admission.handle) return nullptr;
  if (admission.closed_at) {
    env_.logger.Info("plugin connection restored", "plugin_id", plugin_id, "downtime",
                     std::chrono::seconds(WholeSeconds(now - *admission.closed_at)));
  }
  health_.publishHealthSnapshot();
  return admission.handle;
}

void PluginRuntime::NotifyPluginOversizedMessage(const std::string& plugin_id,
                                                 std::int64_t observed_bytes,
                                                 std::int64_t limit_bytes) {
  auto inst = table_.find(plugin_id);
  if (!inst) return;
  // The exit watcher closes processExited only after it has drained standard error, which a
  // grandchild can hold open for seconds; a report from the dead connection arrives meanwhile.
  const std::shared_ptr<ChildProcess> process = inst->StartedProcess();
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

void PluginRuntime::NotifyPluginDraining(const std::string& plugin_id, const std::string& reason) {
  auto inst = table_.find(plugin_id);
  if (!inst) {
    env_.logger.Debug("ignoring drain notification for non-running plugin", "plugin_id", plugin_id,
                      "reason", reason);
    return;
  }
  inst->markDraining();
  if (env_.rpc_manager) env_.rpc_manager->UnregisterPluginHandler(plugin_id);
  env_.logger.Info("plugin entered drain mode", "plugin_id", plugin_id, "reason", reason);
  health_.publishHealthSnapshot();
}

}  // namespace belmoric::plugin_runtime
