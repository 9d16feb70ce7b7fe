/*
 * Ends what a plugin instance holds, in three forms. A planned stop first calls
 * establishTerminalPluginStop, which cuts the plugin's connections but leaves the instance in the
 * table. The two cleanup methods then take it out of the table, shut down its gRPC server on a
 * separate task and publish "stopped"; the thorough one waits for the server up to a limit and
 * publishes only on request, the fast one does not wait.
 */
#include "internal/modules/plugin_runtime/plugin_release.h"

#include <chrono>
#include <memory>
#include <string>

namespace belmoric::plugin_runtime {

void PluginRelease::establishTerminalPluginStop(PluginInstance& inst) {
  // The monitor is ended and waited for before the session closes, so it cannot take the
  // deliberate close for a failure of the stream.
  if (inst.streamSupervised()) {
    env_.logger.Debug("cancelling rpc stream monitor");
    inst.cancelStreamMonitor();
    if (auto monitor_done = inst.rpcStreamMonitorDone()) monitor_done->Wait();
  }
  if (inst.Session) {
    env_.logger.Debug("force closing yamux session to unblock plugin");
    // A failed close is only logged, since the service and the context must still be stopped.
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

void PluginRelease::unregisterPluginRpc(const std::string& plugin_id, PluginInstance& inst) {
  if (!env_.rpc_manager) return;
  env_.logger.Debug("unregistering plugin handlers and stream", "plugin_id", plugin_id);
  env_.rpc_manager->UnregisterPluginHandler(plugin_id);
  // The stream id comes from this instance's own state, so the call names the stream that belongs
  // to it.
  env_.rpc_manager->UnregisterPluginStream(plugin_id, inst.rpcStreamState().stream_id);
}

void PluginRelease::cleanupPluginResourcesStdio(const std::string& plugin_id,
                                                const std::shared_ptr<PluginInstance>& inst,
                                                bool publish, const StopReason& reason) {
  // True when another instance already holds this identity. Dropping the workload state or the RPC
  // registrations would then take them from the successor.
  const bool replaced = table_.takeOutOfTable(inst);
  if (!replaced) workloads_.dropWorkloadState(plugin_id);
  // Published before the server is shut down, so a subscriber may see "stopped" while calls are
  // still ending.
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
    // The task holds its own references to server, service and signal, so it can finish even after
    // this method has stopped waiting for it.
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
    // On timeout only the waiting ends: the shutdown goes on in its task, and the cleanup
    // continues.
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

void PluginRelease::cleanupPluginFast(const std::shared_ptr<PluginInstance>& inst,
                                      const StopReason& reason) {
  // Refers into the instance, so the caller's pointer must keep it alive after the table has let
  // go of it.
  const std::string& id = inst->InstanceID;
  if (!table_.takeOutOfTable(inst)) {
    workloads_.dropWorkloadState(id);
    unregisterPluginRpc(id, *inst);
  }
  if (inst->GrpcServer) {
    env_.tasks.Go("plugin-server-hard-stop",
                  [server = inst->GrpcServer, service = inst->GrpcServiceImpl]() mutable {
                    // A deadline of now cancels running calls at once instead of giving them time
                    // to finish.
                    server->Shutdown(std::chrono::system_clock::now());
                    // The service outlives the server, whose destruction joins the threads that ran
                    // its calls.
                    server.reset();
                    service.reset();
                  });
  }
  if (inst->StderrPipe) inst->StderrPipe->Stop();
  events_.publishPluginEvent("stopped", id, {{"reason", reason}});
  events_.onPluginStopped(inst->PluginName, id, reason);
}

}  // namespace belmoric::plugin_runtime
