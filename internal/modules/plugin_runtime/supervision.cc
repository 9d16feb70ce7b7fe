#include <exception>
#include <string>

#include "internal/logging/log_interceptor.h"
#include "internal/modules/plugin_runtime/output/forward_plugin_stderr.h"
#include "internal/modules/plugin_runtime/plugin_runtime.h"

namespace belmoric::plugin_runtime {

namespace {

constexpr std::string_view kMonitoringPlugin = "monitoring";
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
  // Set before the tasks start: they read both without a lock.
  inst->RpcStreamActive = true;
  std::tie(inst->RpcStreamMonitorCtx, inst->RpcStreamMonitorCancel) =
      base::WithCancel(base::Context::Background());
  tasks_.Go("plugin-serve", [this, inst] { serveTask(inst); });
  tasks_.Go("plugin-stderr", [this, inst,
                              stream = PluginStderrStream{.pipe = inst->StderrPipe,
                                                          .plugin_name = inst->PluginName,
                                                          .plugin_id = inst->InstanceID,
                                                          .dump_dir = crashDumpDir(),
                                                          .root_logger = logging::Default(),
                                                          .module_logger = logger_}] {
    forwardPluginStderr(stream, inst->stderrDone);
  });
  tasks_.Go("plugin-exit-watcher", [this, inst] { exitWatcher(inst); });
}

void PluginRuntime::serveTask(const std::shared_ptr<PluginInstance>& inst) {
  const std::string& id = inst->InstanceID;
  struct EndsServing {
    base::Signal& ended;
    ~EndsServing() { ended.Close(); }
  } ends_serving{inst->serveEnded};
  logger_.Debug("starting grpc server for plugin over stdio", "plugin_id", id);
  base::Result<> served;
  try {
    served = inst->Session->Serve(*inst->GrpcServer);
  } catch (const std::exception& failure) {
    logger_.Error("plugin communication handler error", "plugin_id", id, "error", failure.what());
    if (inst->RegistrationDone->IsClosed()) {
      logger_.Debug("registration already completed", "plugin_id", id);
    } else {
      inst->RegistrationResult->TryPut(
          base::Fail(base::Errorf("gRPC server panic: {}", failure.what())));
    }
    return;
  }
  if (served) {
    logger_.Debug("grpc server for plugin stopped", "plugin_id", id);
    return;
  }
  logger_.Debug("dedicated grpc server error for plugin", "plugin_id", id, "error", served.error());
  bool listed;
  {
    std::lock_guard lock(pluginsMutex_);
    auto found = runningPlugins_.find(id);
    listed = found != runningPlugins_.end() && found->second == inst;
  }
  if (listed) NotifyPluginRpcStreamClosed(id);
  // Offered even when the exit watcher has released the instance already: a launch waiting for
  // the registration must not wait for its time-out.
  if (inst->RegistrationDone->IsClosed()) {
    logger_.Debug("registration already completed", "plugin_id", id);
  } else if (!inst->RegistrationResult->TryPut(
                 base::Fail(base::Wrap(served.error(), "gRPC server failed")))) {
    logger_.Warn("plugin registration failure signal dropped", "reason",
                 "registration result channel is full", "action",
                 "inspect plugin registration and communication health", "plugin_id", id);
  }
  logger_.Debug("plugin communication server stopped; awaiting stream recovery", "plugin_id", id,
                "error", served.error());
}

void PluginRuntime::exitWatcher(const std::shared_ptr<PluginInstance>& inst) {
  std::shared_ptr<ChildProcess> process = inst->Process;
  // Only the runtime's destruction ends this wait early; the child is then left unreaped.
  if (!process->WaitExited()) return;
  // A grandchild that inherited standard error can keep it open for good: the exit is seen
  // through the pidfd, and what is left to read gets a bounded time.
  drainPluginStderr(*inst->StderrPipe, inst->stderrDone,
                    base::Monotonic().After(options_.stderr_drain_timeout));
  inst->exitResult = process->Reap();

  bool unplanned = false;
  bool registered = false;
  bool shutting_down = false;
  {
    std::lock_guard lock(pluginsMutex_);
    auto found = runningPlugins_.find(inst->InstanceID);
    unplanned = found != runningPlugins_.end() && found->second == inst && !inst->plannedStop;
    if (unplanned) {
      // Taken out before the exit is announced, so that a stop that begins once it is seen (the
      // shutdown's, after a drain) finds nothing left to do, and a launch still waiting to record
      // the registration fails.
      runningPlugins_.erase(found);
      registered = inst->registered;
      shutting_down = stopping_;
    }
  }
  inst->processExited.Close();
  if (!unplanned) return;
  if (shutting_down) {
    // The module's stop has begun, and its drain may be what ended the plugin: a planned stop,
    // neither a crash nor a reason to restart.
    logger_.Debug("plugin process exited", "plugin_id", inst->InstanceID, "reason", "shutdown",
                  "exit_code", static_cast<std::int64_t>(classifyExit(inst->exitResult).code));
    cleanupPluginResourcesStdio(inst->InstanceID, inst, true, "shutdown");
    onPluginStopped(inst->PluginName, inst->InstanceID, "shutdown");
    return;
  }
  const ExitClass exit = classifyExit(inst->exitResult);
  logger_.Debug("plugin process exited", "plugin_id", inst->InstanceID, "reason", exit.reason,
                "exit_code", static_cast<std::int64_t>(exit.code));
  // A plugin that never registered failed its launch, and the launch has told its caller; a
  // restart would only repeat the failure.
  if (registered && shouldRestartPlugin(*inst, exit.kind, exit.code)) {
    schedulePluginRestart(inst, exit.kind, exit.reason);
    return;
  }
  cleanupPluginResourcesStdio(inst->InstanceID, inst, true, exit.reason);
  onPluginStopped(inst->PluginName, inst->InstanceID, exit.reason);
}

void PluginRuntime::onPluginReady(const std::string& name, const std::string&) {
  {
    std::lock_guard lock(pluginRestartMu_);
    pluginRestartState_[name].LastReadyAt = base::Monotonic().Now();
  }
  if (name == kMonitoringPlugin) {
    logging::EnableLogForwarding();
    logger_.Debug("monitoring plugin ready, log forwarding enabled");
  }
  publishHealthSnapshot();
}

void PluginRuntime::onPluginStopped(const std::string& name, const std::string&,
                                    const StopReason&) {
  if (name == kMonitoringPlugin) logging::DisableLogForwarding();
  publishHealthSnapshot();
}

void PluginRuntime::NotifyPluginRpcStreamClosed(const std::string& plugin_id) {
  notifyPluginRPCStreamClosedAt(plugin_id, base::Monotonic().Now());
}

void PluginRuntime::notifyPluginRPCStreamClosedAt(const std::string& plugin_id,
                                                  base::MonoClock::time_point now) {
  std::shared_ptr<PluginInstance> inst;
  {
    std::lock_guard lock(pluginsMutex_);
    auto found = runningPlugins_.find(plugin_id);
    if (found == runningPlugins_.end()) {
      if (auto waiting = workloadGraceWaits_.find(plugin_id);
          waiting != workloadGraceWaits_.end()) {
        waiting->second->RpcStreamActive = false;
      }
      return;
    }
    inst = found->second;
  }
  bool began = false;
  {
    std::lock_guard lock(inst->rpcStreamStateMu);
    inst->RpcStreamActive = false;
    inst->rpcStreamID = 0;
    if (!inst->RpcStreamClosedAt) {
      ++inst->rpcStreamGeneration;
      inst->RpcStreamClosedAt = now;
      inst->rpcStreamWarned = false;
      inst->rpcRecoveryGeneration = 0;
      began = true;
    }
  }
  if (!began) return;
  logger_.Debug("plugin rpc stream closed; awaiting recovery", "plugin_id", plugin_id);
  armRPCStreamMonitor(inst, now);
  publishHealthSnapshot();
}

std::shared_ptr<core::PluginStreamHandle> PluginRuntime::AdmitPluginRPCStream(
    const std::string& plugin_id, const PluginStreamFactory& factory) {
  return admitPluginRPCStreamAt(plugin_id, factory, base::Monotonic().Now());
}

std::shared_ptr<core::PluginStreamHandle> PluginRuntime::admitPluginRPCStreamAt(
    const std::string& plugin_id, const PluginStreamFactory& factory,
    base::MonoClock::time_point now) {
  if (!factory) return nullptr;
  std::shared_ptr<core::PluginStreamHandle> handle;
  std::optional<base::MonoClock::time_point> closed_at;
  {
    std::lock_guard table_lock(pluginsMutex_);
    auto found = runningPlugins_.find(plugin_id);
    if (found == runningPlugins_.end()) return nullptr;
    PluginInstance& inst = *found->second;
    std::lock_guard state_lock(inst.rpcStreamStateMu);
    if (inst.recoveryCommittedForCurrentDisconnectLocked()) {
      logger_.Debug("ignoring rpc stream reconnect after process recovery committed", "plugin_id",
                    plugin_id);
      return nullptr;
    }
    closed_at = std::exchange(inst.RpcStreamClosedAt, std::nullopt);
    inst.rpcStreamWarned = false;
    inst.RpcStreamActive = true;
    handle = factory();
    if (!handle) {
      inst.RpcStreamActive = false;
      inst.RpcStreamClosedAt = closed_at;
      return nullptr;
    }
    inst.rpcStreamID = handle->StreamID();
    inst.oversizedStreamReset = false;
    if (inst.rpcStreamRestored) inst.rpcStreamRestored->Close();
  }
  if (closed_at) {
    logger_.Info("plugin connection restored", "plugin_id", plugin_id, "downtime",
                 std::chrono::seconds(WholeSeconds(now - *closed_at)));
  }
  publishHealthSnapshot();
  return handle;
}

void PluginRuntime::NotifyPluginOversizedMessage(const std::string& plugin_id,
                                                 std::int64_t observed_bytes,
                                                 std::int64_t limit_bytes) {
  std::shared_ptr<PluginInstance> inst;
  {
    std::lock_guard lock(pluginsMutex_);
    auto found = runningPlugins_.find(plugin_id);
    if (found == runningPlugins_.end()) return;
    inst = found->second;
  }
  // The exit watcher closes processExited only after it has drained standard error, which a
  // grandchild can hold open for seconds; a report from the dead connection arrives meanwhile.
  const std::shared_ptr<ChildProcess> process = inst->StartedProcess();
  if (inst->IsProcessExited() || (process && process->HasExited())) {
    logger_.Debug(
        "oversized plugin message observed after process exit; keeping crash "
        "classification",
        "plugin_id", plugin_id);
    return;
  }
  inst->oversizedStreamReset = true;
  logger_.Error("oversized plugin message", "reason",
                "plugin sent a message exceeding the plugin message-size ceiling; the rpc stream "
                "was reset",
                "action",
                "reduce the plugin's message sizes; reconnect and restart do not consume crash "
                "backoff",
                "plugin_id", plugin_id, "plugin", inst->PluginName, "observed_bytes",
                observed_bytes, "limit_bytes", limit_bytes);
  publishPluginEvent("oversized-message", plugin_id,
                     {{"observed_bytes", std::to_string(observed_bytes)},
                      {"limit_bytes", std::to_string(limit_bytes)}});
  publishHealthSnapshot();
}

void PluginRuntime::NotifyPluginDraining(const std::string& plugin_id, const std::string& reason) {
  bool found = false;
  {
    std::lock_guard lock(pluginsMutex_);
    auto entry = runningPlugins_.find(plugin_id);
    if (entry != runningPlugins_.end()) {
      entry->second->Draining = true;
      found = true;
    }
  }
  if (!found) {
    logger_.Debug("ignoring drain notification for non-running plugin", "plugin_id", plugin_id,
                  "reason", reason);
    return;
  }
  if (rpcManager_) rpcManager_->UnregisterPluginHandler(plugin_id);
  logger_.Info("plugin entered drain mode", "plugin_id", plugin_id, "reason", reason);
  publishHealthSnapshot();
}

}  // namespace belmoric::plugin_runtime
