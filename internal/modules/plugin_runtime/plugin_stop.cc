#include <chrono>
#include <string>
#include <vector>

#include "internal/modules/plugin_runtime/plugin_runtime.h"

namespace belmoric::plugin_runtime {

base::Result<> PluginRuntime::StopPlugin(const std::string& plugin_id) {
  auto stopped = stopPluginDetailed(plugin_id, "shutdown");
  if (!stopped) return base::Fail(stopped.error());
  return {};
}

PluginRuntime::StopUnderWay::StopUnderWay(PluginRuntime& runtime) : runtime_(runtime) {
  std::lock_guard lock(runtime_.stopsMu_);
  ++runtime_.stopsUnderWay_;
}

PluginRuntime::StopUnderWay::~StopUnderWay() {
  std::lock_guard lock(runtime_.stopsMu_);
  if (--runtime_.stopsUnderWay_ == 0) runtime_.stopsIdle_.notify_all();
}

void PluginRuntime::awaitStopsUnderWay() {
  // Each stop is bounded by its own deadlines.
  std::unique_lock lock(stopsMu_);
  stopsIdle_.wait(lock, [this] { return stopsUnderWay_ == 0; });
}

base::Result<bool> PluginRuntime::stopPluginDetailed(const std::string& plugin_id,
                                                     const StopReason& reason) {
  auto outcome = stopInstance(plugin_id, reason);
  if (outcome.error) return base::Fail(*outcome.error);
  return outcome.forced;
}

PluginRuntime::StopOutcome PluginRuntime::stopInstance(const std::string& plugin_id,
                                                       const StopReason& reason) {
  const StopUnderWay under_way(*this);
  std::shared_ptr<PluginInstance> inst = table_.takeForStop(plugin_id);
  if (!inst) return {.error = base::Errorf("plugin {} not found", plugin_id)};
  workloads_.waitForWorkloadGrace(*inst, reason);
  if (env_.rpc_manager) env_.rpc_manager->SetPluginStopReason(plugin_id, reason);
  env_.logger.Info("stopping plugin: initiating shutdown sequence", "plugin_id", plugin_id,
                   "reason", reason);
  events_.publishPluginEvent("stopping", plugin_id, {{"reason", reason}});
  establishTerminalPluginStop(*inst);

  bool forced = inst->rpcStreamRecoveryForced();
  std::optional<base::Error> failure;
  std::shared_ptr<ChildProcess> process = inst->StartedProcess();
  if (!process) {
    env_.logger.Info("no process handle found for plugin", "plugin_id", plugin_id);
  } else {
    const auto pid = static_cast<std::int64_t>(process->pid());
    env_.logger.Debug("waiting for plugin to exit gracefully", "plugin_id", plugin_id, "pid", pid);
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
        if (!waitForProcessExit(*inst, base::Monotonic().After(env_.options.kill_wait))) {
          env_.logger.Error("process did not die even after force kill", "plugin_id", plugin_id,
                            "pid", pid);
          failure = base::Error("plugin process did not exit after forced termination");
        }
      } else if (processExitConfirmed(process.get())) {
        env_.logger.Info("plugin process exit confirmed after termination race", "plugin_id",
                         plugin_id, "pid", pid);
      } else {
        env_.logger.Error("failed to kill plugin process", "plugin_id", plugin_id, "pid", pid,
                          "error", killed.error());
        failure = base::Wrap(killed.error(), "terminate plugin process");
      }
    }
  }

  cleanupPluginResourcesStdio(plugin_id, inst, !failure, reason);
  if (failure) {
    if (retainUnterminatedPlugin(inst, reason)) return {.forced = forced, .error = failure};
    events_.publishPluginEvent("stopped", plugin_id, {{"reason", reason}});
  }
  env_.logger.Info("plugin stopped", "plugin_id", plugin_id);
  events_.onPluginStopped(inst->PluginName, plugin_id, reason);
  return {.forced = forced, .error = failure};
}

void PluginRuntime::stopNotReadyInstance(const std::string& name, const std::string& instance_id) {
  if (auto stopped = stopPluginDetailed(instance_id, "error"); !stopped) {
    logging::LogDegradation(env_.logger, "not-ready plugin cleanup incomplete",
                            "plugin instance could not be stopped after readiness failure",
                            "inspect the plugin process and stop it if it remains active",
                            "failed to stop not-ready plugin instance", stopped.error(), "plugin",
                            name, "instance_id", instance_id);
  }
}

void PluginRuntime::establishTerminalPluginStop(PluginInstance& inst) {
  if (inst.streamSupervised()) {
    env_.logger.Debug("cancelling rpc stream monitor");
    inst.cancelStreamMonitor();
    if (auto monitor_done = inst.rpcStreamMonitorDone()) monitor_done->Wait();
  }
  if (inst.Session) {
    env_.logger.Debug("force closing yamux session to unblock plugin");
    if (auto closed = inst.Session->ForceClose(); !closed) {
      logging::LogDegradation(env_.logger, "plugin connection cleanup incomplete",
                              "plugin session did not close cleanly",
                              "inspect plugin shutdown health if resources remain active",
                              "failed to close plugin connection", closed.error(), "plugin_id",
                              inst.InstanceID);
    }
  }
  if (inst.GrpcServiceImpl) {
    env_.logger.Debug("stopping grpc server to signal graceful shutdown");
    inst.GrpcServiceImpl->Stop();
  }
  if (inst.ContextCancel) {
    env_.logger.Debug("cancelling plugin context");
    inst.ContextCancel();
  }
}

bool PluginRuntime::waitForProcessExit(const PluginInstance& inst,
                                       base::MonoClock::time_point deadline) {
  return inst.processExited().WaitUntil(deadline);
}

void PluginRuntime::unregisterPluginRpc(const std::string& plugin_id, PluginInstance& inst) {
  if (!env_.rpc_manager) return;
  env_.logger.Debug("unregistering plugin handlers and stream", "plugin_id", plugin_id);
  env_.rpc_manager->UnregisterPluginHandler(plugin_id);
  env_.rpc_manager->UnregisterPluginStream(plugin_id, inst.rpcStreamState().stream_id);
}

void PluginRuntime::cleanupPluginResourcesStdio(const std::string& plugin_id,
                                                const std::shared_ptr<PluginInstance>& inst,
                                                bool publish, const StopReason& reason) {
  const bool replaced = table_.takeOutOfTable(inst);
  if (!replaced) workloads_.dropWorkloadState(plugin_id);
  if (publish) events_.publishPluginEvent("stopped", plugin_id, {{"reason", reason}});
  if (!replaced) unregisterPluginRpc(plugin_id, *inst);
  inst->cancelStreamMonitor();
  // An exited plugin may leave a grandchild holding its output open; the session ends here
  // whatever the pipes do.
  if (inst->Session) (void)inst->Session->ForceClose();
  if (inst->GrpcServiceImpl) inst->GrpcServiceImpl->Stop();
  if (inst->GrpcServer) {
    // Calls still running after the deadline are cancelled by the server itself.
    auto stopped = std::make_shared<base::Signal>();
    env_.tasks.Go(
        "plugin-server-stop",
        [server = inst->GrpcServer, service = inst->GrpcServiceImpl, stopped,
         deadline = std::chrono::system_clock::now() + env_.options.server_stop_timeout]() mutable {
          server->Shutdown(deadline);
          server->Wait();
          // The service outlives the server, whose destruction joins the threads that ran its
          // calls; both are let go before the stop is reported, after which the instance may be
          // destroyed.
          server.reset();
          service.reset();
          stopped->Close();
        });
    if (!stopped->WaitFor(env_.options.server_stop_timeout)) {
      env_.logger.Warn("plugin server graceful stop deadline exceeded", "reason",
                       "plugin server did not stop within the graceful deadline", "action",
                       "inspect plugin server shutdown behavior if this recurs", "plugin_id",
                       plugin_id);
    }
  }
  if (inst->StderrPipe) inst->StderrPipe->Stop();
  env_.logger.Info("plugin resources cleaned up", "plugin_id", plugin_id);
}

bool PluginRuntime::retainUnterminatedPlugin(const std::shared_ptr<PluginInstance>& inst,
                                             const StopReason& reason) {
  if (!table_.retainUnterminated(inst)) return false;
  env_.tasks.Go("retained-plugin-exit", [this, inst, reason] {
    const auto woken =
        base::WaitAny({&inst->processExited(), &table_.exitWaitsAbandoned(), &env_.destroying});
    if (woken == 2u) return;
    if (woken == 1u) {
      const bool abandoned = table_.exitAbandoned(inst->StartedProcess().get());
      // A process that had exited when the shutdown let go of the others is still reaped by its
      // exit watcher, after a bounded drain of its output.
      if (abandoned || base::WaitAny({&inst->processExited(), &env_.destroying}) != 0u) return;
    }
    if (!table_.releaseRetained(inst)) return;
    events_.publishPluginEvent("stopped", inst->InstanceID, {{"reason", reason}});
    env_.logger.Info("plugin stopped", "plugin_id", inst->InstanceID);
    events_.onPluginStopped(inst->PluginName, inst->InstanceID, reason);
  });
  return true;
}

void PluginRuntime::abandonUnterminatedExits() {
  awaitStopsUnderWay();
  // Decided once for each child, and announced under the same lock: a retained instance's task
  // then knows whether its exit watcher may still end with a reap.
  for (const InstanceTable::SpawnedChild& spawned : table_.abandonUnterminatedExits()) {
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
