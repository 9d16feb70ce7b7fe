#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/mono_clock.h"
#include "internal/base/signal.h"
#include "internal/grpc/server.h"
#include "internal/modules/plugin_runtime/child_process.h"
#include "internal/modules/plugin_runtime/output/plugin_stderr_pipe.h"
#include "internal/modules/plugin_runtime/plugin_session.h"

namespace belmoric::plugin_runtime {

// Why an instance stopped: "shutdown", "upgrade", "suspend", "timeout", "error", "crash", "idle".
using StopReason = std::string;

// What the restart policy is given for one instance.
struct RestartPolicy {
  std::string Policy;  // "always", "never" or "error"
  std::int64_t RestartDelaySeconds = 0;
};

// One plugin process and everything that belongs to it, from its launch until its release.
// The fields set at launch never change afterwards; the rest are atomics, signals or guarded by
// rpcStreamStateMu.
struct PluginInstance {
  std::string PluginName;
  std::string InstanceID;
  std::string Version;

  std::shared_ptr<PluginSession> Session;
  // The service is declared before the server that calls it, so that it is destroyed after it:
  // the server's destruction joins the threads that ran the service's calls.
  std::shared_ptr<grpc_server::PluginGRPCServer> GrpcServiceImpl;
  std::shared_ptr<grpc::Server> GrpcServer;
  base::Context PluginContext = base::Context::Background();
  base::CancelFunc ContextCancel;
  std::shared_ptr<PluginStderrPipe> StderrPipe;
  std::shared_ptr<grpc_server::RegistrationResultQueue> RegistrationResult;
  std::shared_ptr<base::Signal> RegistrationDone;
  RestartPolicy restartPolicy;

  // Set once by the launch when the process has started, under launchMu; the supervision tasks
  // start after it is set.
  std::mutex launchMu;
  std::shared_ptr<ChildProcess> Process;
  // Closed when the standard-error reader has ended.
  base::Signal stderrDone;
  // Closed when the serve task has ended, after any failure it had to report to the launch.
  base::Signal serveEnded;
  // Closed after the process has been reaped; exitResult is written before.
  base::Signal processExited;
  ChildExit exitResult;

  std::atomic<bool> RpcStreamActive{false};
  // The launch saw the plugin register and recorded it, under pluginsMutex_ while the instance was
  // listed. An exit before that fails the launch and is not restarted.
  std::atomic<bool> registered{false};
  std::atomic<bool> plannedStop{false};
  std::atomic<bool> rpcStreamRecoveryForced{false};
  std::atomic<bool> oversizedStreamReset{false};
  std::atomic<bool> Draining{false};
  std::atomic<bool> workloadGraceConsumed{false};

  // Lifetime of the stream monitor; cancelled by the stop and release paths.
  base::Context RpcStreamMonitorCtx = base::Context::Background();
  base::CancelFunc RpcStreamMonitorCancel;

  std::mutex rpcStreamStateMu;
  // When the current disconnect began; empty while connected.
  std::optional<base::MonoClock::time_point> RpcStreamClosedAt;
  bool rpcStreamWarned = false;
  std::uint64_t rpcStreamGeneration = 0;
  std::uint64_t rpcRecoveryGeneration = 0;
  std::uint64_t rpcStreamID = 0;
  // The monitor of the disconnect in progress: `rpcStreamRestored` closes when a stream is
  // admitted, `rpcStreamMonitorDone` when the monitor has ended. Both empty while connected and
  // no monitor was ever armed.
  std::shared_ptr<base::Signal> rpcStreamRestored;
  std::shared_ptr<base::Signal> rpcStreamMonitorDone;

  std::shared_ptr<ChildProcess> StartedProcess() {
    std::lock_guard lock(launchMu);
    return Process;
  }
  bool IsProcessExited() const { return processExited.IsClosed(); }
  bool IsRoutable() const {
    return !Draining.load() && RpcStreamActive.load() && !processExited.IsClosed();
  }
  bool recoveryCommittedForCurrentDisconnect() {
    std::lock_guard lock(rpcStreamStateMu);
    return recoveryCommittedForCurrentDisconnectLocked();
  }
  // Under rpcStreamStateMu: recovery was committed for the disconnect in progress.
  bool recoveryCommittedForCurrentDisconnectLocked() const {
    return rpcRecoveryGeneration != 0 && rpcRecoveryGeneration == rpcStreamGeneration;
  }
};

}  // namespace belmoric::plugin_runtime
