#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"
#include "internal/core/plugin_controller_interface.h"
#include "internal/modules/plugin_runtime/child_process.h"
#include "internal/modules/plugin_runtime/output/plugin_stderr_pipe.h"
#include "internal/modules/plugin_runtime/plugin_session.h"
#include "internal/plugin_host/server.h"

namespace belmoric::plugin_runtime {

// Why an instance stopped: "shutdown", "upgrade", "suspend", "timeout", "error", "crash", "idle".
using StopReason = std::string;

// What the restart policy is given for one instance.
struct RestartPolicy {
  std::string Policy;  // "always", "never" or "error"
  std::int64_t RestartDelaySeconds = 0;
  bool operator==(const RestartPolicy&) const = default;
};

// What a launch prepares for one instance before its process starts.
struct PluginLaunchResources {
  std::shared_ptr<PluginSession> session;
  std::shared_ptr<plugin_host::PluginGRPCServer> service;
  std::shared_ptr<grpc::Server> server;
  base::Context context = base::Context::Background();
  base::CancelFunc cancel;
  std::shared_ptr<PluginStderrPipe> stderr_pipe;
  std::shared_ptr<plugin_host::RegistrationResultQueue> registration_result;
  std::shared_ptr<base::Signal> registration_done;
};

// The RPC stream state of an instance as one read sees it.
struct RpcStreamState {
  // When the current disconnect began; empty while connected.
  std::optional<base::MonoClock::time_point> closed_at;
  // The recovery grace of the current disconnect has expired and was reported.
  bool warned = false;
  // Counts the disconnects.
  std::uint64_t generation = 0;
  // The disconnect for which process recovery was committed; 0: none.
  std::uint64_t recovery_generation = 0;
  // The admitted stream; 0: none.
  std::uint64_t stream_id = 0;
};

// What the admission of a new RPC stream came to.
struct StreamAdmission {
  // Empty when the stream was refused.
  std::shared_ptr<core::PluginStreamHandle> handle{};
  // Refused because process recovery is committed for the disconnect in progress.
  bool recovery_committed = false;
  // The start of the disconnect that the admitted stream ended, if there was one.
  std::optional<base::MonoClock::time_point> closed_at{};
  // That disconnect was reported to the operator when it began (an oversized message's reset).
  bool loss_reported = false;
};

// One plugin process and everything that belongs to it, from its launch until its release.
//
// Identity and launch resources are fixed at construction. The rest changes only through the
// operations below: flags are atomics, the process is guarded by processMu_, the restart policy by
// policyMu_ and the stream state by rpcStreamStateMu_. A caller that holds the instance table's
// lock may take rpcStreamStateMu_ (stream admission does), never the other way round.
class PluginInstance {
 public:
  PluginInstance(std::string name, std::string id, std::string version, RestartPolicy policy,
                 PluginLaunchResources resources = {});
  PluginInstance(const PluginInstance&) = delete;
  PluginInstance& operator=(const PluginInstance&) = delete;

  const std::string PluginName;
  // The plugin instance identity: the key of the instance table.
  const std::string InstanceID;
  const std::string Version;

  const std::shared_ptr<PluginSession> Session;
  // The service is declared before the server that calls it, so that it is destroyed after it:
  // the server's destruction joins the threads that ran the service's calls.
  const std::shared_ptr<plugin_host::PluginGRPCServer> GrpcServiceImpl;
  const std::shared_ptr<grpc::Server> GrpcServer;
  // The instance's own context; the stop and recovery paths cancel it.
  const base::Context PluginContext;
  const base::CancelFunc ContextCancel;
  const std::shared_ptr<PluginStderrPipe> StderrPipe;
  const std::shared_ptr<plugin_host::RegistrationResultQueue> RegistrationResult;
  const std::shared_ptr<base::Signal> RegistrationDone;

  // Starts the process with `spawn` unless a planned stop has begun; the supervision tasks start
  // after it. A stop that begins meanwhile either finds the process or keeps it from starting.
  std::optional<base::Error> startProcess(
      const std::function<base::Result<std::shared_ptr<ChildProcess>>()>& spawn);
  // The process once it has started, else null.
  std::shared_ptr<ChildProcess> StartedProcess() const;

  RestartPolicy restartPolicy() const;
  // Sets `replacement` when the policy is still `expected`; false when it is not.
  bool replaceRestartPolicy(const RestartPolicy& expected, const RestartPolicy& replacement);

  // Closed when the serve task has ended, after any failure it had to report to the launch.
  const base::Signal& serveEnded() const { return serveEnded_; }
  void markServeEnded() { serveEnded_.Close(); }
  // Closed after the process has been reaped.
  const base::Signal& processExited() const { return processExited_; }
  void markProcessExited() { processExited_.Close(); }
  bool IsProcessExited() const { return processExited_.IsClosed(); }
  // Not draining, with a usable RPC stream and a process that has not exited.
  bool IsRoutable() const;

  // The launch saw the plugin register and recorded it while the instance was listed. An exit
  // before that fails the launch and is not restarted.
  bool registered() const { return registered_; }
  void markRegistered() { registered_ = true; }
  // The agent itself is stopping this instance; the exit watcher and the stream monitor then
  // stand aside. Beginning one also begins the drain.
  bool plannedStop() const { return plannedStop_; }
  void beginPlannedStop();
  // The plugin announced a drain, or a stop of the instance has begun; never cleared.
  bool draining() const { return draining_; }
  void markDraining() { draining_ = true; }
  // True while the instance counts as having a usable RPC stream.
  bool rpcStreamActive() const { return rpcStreamActive_; }
  // The stream has gone while a workload grace waits for the instance out of the table.
  void markRpcStreamLost() { rpcStreamActive_ = false; }
  // The stream monitor killed the process after the recovery grace.
  bool rpcStreamRecoveryForced() const { return rpcStreamRecoveryForced_; }
  void markRpcStreamRecoveryForced() { rpcStreamRecoveryForced_ = true; }
  // The RPC stream was reset for an oversized message and has not been re-admitted since.
  bool oversizedStreamReset() const { return oversizedStreamReset_; }
  void markOversizedStreamReset() { oversizedStreamReset_ = true; }
  // True for the first call only: the busy-workload grace is used once per instance.
  bool consumeWorkloadGrace() { return !workloadGraceConsumed_.exchange(true); }

  // Counts the instance as connected and gives it its stream monitor's lifetime; the supervision
  // tasks start after it.
  void beginStreamSupervision();
  // Whether the stream monitor's lifetime was given.
  bool streamSupervised() const;
  // Installs the monitor of the disconnect in progress: `restored` is closed when a stream is
  // admitted, `done` by the monitor when it ends. Returns the monitor's lifetime, or nothing when
  // the supervision has not begun or a stop has cancelled it: a monitor armed then would run
  // unwatched.
  std::optional<base::Context> armStreamMonitor(std::shared_ptr<base::Signal> restored,
                                                std::shared_ptr<base::Signal> done);
  void cancelStreamMonitor();
  // The end of the monitor last armed; null when none was.
  std::shared_ptr<base::Signal> rpcStreamMonitorDone() const;
  // Counts the stream as gone; true when this begins a new disconnect.
  bool noteRpcStreamClosed(base::MonoClock::time_point now);
  // Admits the stream `factory` makes, unless recovery is committed for the disconnect in
  // progress. The factory runs under rpcStreamStateMu_.
  StreamAdmission admitRpcStream(
      const core::PluginControllerInterface::PluginStreamFactory& factory);
  // Once per disconnect, when `grace` has passed since it began: marks it reported, commits
  // recovery for it and returns how long it has lasted.
  std::optional<std::chrono::nanoseconds> observePersistentDisconnect(
      base::MonoClock::time_point now, std::chrono::nanoseconds grace);
  bool recoveryCommittedForCurrentDisconnect() const;
  RpcStreamState rpcStreamState() const;

 private:
  bool recoveryCommittedLocked() const BELMORIC_REQUIRES(rpcStreamStateMu_);

  mutable base::Mutex processMu_;
  // Set once.
  std::shared_ptr<ChildProcess> process_ BELMORIC_GUARDED_BY(processMu_);

  mutable base::Mutex policyMu_;
  RestartPolicy restartPolicy_ BELMORIC_GUARDED_BY(policyMu_);

  base::Signal serveEnded_;
  base::Signal processExited_;

  std::atomic<bool> rpcStreamActive_{false};
  std::atomic<bool> registered_{false};
  std::atomic<bool> plannedStop_{false};
  std::atomic<bool> rpcStreamRecoveryForced_{false};
  std::atomic<bool> oversizedStreamReset_{false};
  std::atomic<bool> draining_{false};
  std::atomic<bool> workloadGraceConsumed_{false};

  mutable base::Mutex rpcStreamStateMu_;
  // The stream monitor's lifetime, cancelled by the stop and release paths; empty until the
  // supervision begins.
  base::Context rpcStreamMonitorCtx_ BELMORIC_GUARDED_BY(rpcStreamStateMu_) =
      base::Context::Background();
  base::CancelFunc rpcStreamMonitorCancel_ BELMORIC_GUARDED_BY(rpcStreamStateMu_);
  RpcStreamState rpcStream_ BELMORIC_GUARDED_BY(rpcStreamStateMu_);
  // The monitor of the disconnect in progress. Both empty while connected and no monitor was ever
  // armed.
  std::shared_ptr<base::Signal> rpcStreamRestored_ BELMORIC_GUARDED_BY(rpcStreamStateMu_);
  std::shared_ptr<base::Signal> rpcStreamMonitorDone_ BELMORIC_GUARDED_BY(rpcStreamStateMu_);
};

}  // namespace belmoric::plugin_runtime
