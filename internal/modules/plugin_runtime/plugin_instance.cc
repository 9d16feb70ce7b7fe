/*
 * Keeps the changing state of one plugin process: its start, its restart policy, and the loss and
 * return of its RPC stream. A disconnect begins in noteRpcStreamClosed, then either admitRpcStream
 * ends it with a new stream or observePersistentDisconnect commits recovery once the grace is
 * over. Both decide under rpcStreamStateMu_, so only one of them can win a given disconnect.
 */
#include "internal/modules/plugin_runtime/plugin_instance.h"

#include <utility>

namespace belmoric::plugin_runtime {

PluginInstance::PluginInstance(std::string name, std::string id, std::string version,
                               RestartPolicy policy, PluginLaunchResources resources)
    : PluginName(std::move(name)),
      InstanceID(std::move(id)),
      Version(std::move(version)),
      Session(std::move(resources.session)),
      GrpcServiceImpl(std::move(resources.service)),
      GrpcServer(std::move(resources.server)),
      PluginContext(std::move(resources.context)),
      ContextCancel(std::move(resources.cancel)),
      StderrPipe(std::move(resources.stderr_pipe)),
      RegistrationResult(std::move(resources.registration_result)),
      RegistrationDone(std::move(resources.registration_done)),
      restartPolicy_(std::move(policy)) {}

std::optional<base::Error> PluginInstance::startProcess(
    const std::function<base::Result<std::shared_ptr<ChildProcess>>()>& spawn) {
  // Held through the spawn. A stop that calls beginPlannedStop and then StartedProcess either has
  // its flag seen here, or waits for the lock and finds the process.
  base::MutexLock lock(processMu_);
  if (plannedStop_) return base::Error("plugin was stopped before its process started");
  auto child = spawn();
  if (!child) return child.error();
  process_ = std::move(*child);
  return std::nullopt;
}

std::shared_ptr<ChildProcess> PluginInstance::StartedProcess() const {
  base::MutexLock lock(processMu_);
  return process_;
}

RestartPolicy PluginInstance::restartPolicy() const {
  base::MutexLock lock(policyMu_);
  return restartPolicy_;
}

bool PluginInstance::replaceRestartPolicy(const RestartPolicy& expected,
                                          const RestartPolicy& replacement) {
  base::MutexLock lock(policyMu_);
  // A policy changed since the caller read `expected` is left as it is.
  if (restartPolicy_ != expected) return false;
  restartPolicy_ = replacement;
  return true;
}

bool PluginInstance::IsRoutable() const {
  // Three separate reads without a lock: the answer may be outdated by the time the caller uses
  // it.
  return !draining_ && rpcStreamActive_ && !processExited_.IsClosed();
}

void PluginInstance::beginPlannedStop() {
  plannedStop_ = true;
  draining_ = true;
}

void PluginInstance::beginStreamSupervision() {
  rpcStreamActive_ = true;
  base::MutexLock lock(rpcStreamStateMu_);
  std::tie(rpcStreamMonitorCtx_, rpcStreamMonitorCancel_) =
      base::WithCancel(base::Context::Background());
}

bool PluginInstance::streamSupervised() const {
  base::MutexLock lock(rpcStreamStateMu_);
  // Stays true after cancelStreamMonitor, which leaves the cancel function in place.
  return static_cast<bool>(rpcStreamMonitorCancel_);
}

std::optional<base::Context> PluginInstance::armStreamMonitor(
    std::shared_ptr<base::Signal> restored, std::shared_ptr<base::Signal> done) {
  // Under the lock the stop paths read the monitor's done signal with.
  base::MutexLock lock(rpcStreamStateMu_);
  if (!rpcStreamMonitorCancel_ || rpcStreamMonitorCtx_.IsDone()) return std::nullopt;
  rpcStreamRestored_ = std::move(restored);
  rpcStreamMonitorDone_ = std::move(done);
  return rpcStreamMonitorCtx_;
}

void PluginInstance::cancelStreamMonitor() {
  base::CancelFunc cancel;
  {
    base::MutexLock lock(rpcStreamStateMu_);
    cancel = rpcStreamMonitorCancel_;
  }
  // Called outside the lock, so that whatever the cancellation sets off can take rpcStreamStateMu_
  // without a deadlock.
  if (cancel) cancel();
}

std::shared_ptr<base::Signal> PluginInstance::rpcStreamMonitorDone() const {
  base::MutexLock lock(rpcStreamStateMu_);
  return rpcStreamMonitorDone_;
}

bool PluginInstance::noteRpcStreamClosed(base::MonoClock::time_point now) {
  base::MutexLock lock(rpcStreamStateMu_);
  rpcStreamActive_ = false;
  rpcStream_.stream_id = 0;
  // A repeated close keeps the first time and generation, so the grace is not started anew.
  if (rpcStream_.closed_at) return false;
  ++rpcStream_.generation;
  rpcStream_.closed_at = now;
  rpcStream_.warned = false;
  rpcStream_.recovery_generation = 0;
  return true;
}

StreamAdmission PluginInstance::admitRpcStream(
    const core::PluginControllerInterface::PluginStreamFactory& factory) {
  base::MutexLock lock(rpcStreamStateMu_);
  if (recoveryCommittedLocked()) return {.recovery_committed = true};
  // Taken out for the admission and put back if the factory fails, so that a failed attempt does
  // not shorten the measured disconnect.
  const auto closed_at = std::exchange(rpcStream_.closed_at, std::nullopt);
  rpcStream_.warned = false;
  rpcStreamActive_ = true;
  auto handle = factory();
  if (!handle) {
    rpcStreamActive_ = false;
    rpcStream_.closed_at = closed_at;
    return {};
  }
  rpcStream_.stream_id = handle->StreamID();
  // Reading the mark also clears it, so one admission only learns of the reported loss.
  const bool loss_reported = oversizedStreamReset_.exchange(false);
  if (rpcStreamRestored_) rpcStreamRestored_->Close();
  return {.handle = std::move(handle), .closed_at = closed_at, .loss_reported = loss_reported};
}

std::optional<std::chrono::nanoseconds> PluginInstance::observePersistentDisconnect(
    base::MonoClock::time_point now, std::chrono::nanoseconds grace) {
  base::MutexLock lock(rpcStreamStateMu_);
  // With a grace of 30 s and a stream closed at 10 s, a call at 39 s returns nothing; one at 40 s
  // returns 30 s and commits recovery, and later calls stop here at `warned`.
  if (rpcStreamActive_ || !rpcStream_.closed_at || rpcStream_.warned) return std::nullopt;
  const std::chrono::nanoseconds disconnected_for = now - *rpcStream_.closed_at;
  if (disconnected_for < grace) return std::nullopt;
  rpcStream_.warned = true;
  rpcStream_.recovery_generation = rpcStream_.generation;
  return disconnected_for;
}

bool PluginInstance::recoveryCommittedForCurrentDisconnect() const {
  base::MutexLock lock(rpcStreamStateMu_);
  return recoveryCommittedLocked();
}

bool PluginInstance::recoveryCommittedLocked() const {
  // Both numbers start at 0, so without the first test a new instance would count as committed and
  // be refused its first stream.
  return rpcStream_.recovery_generation != 0 &&
         rpcStream_.recovery_generation == rpcStream_.generation;
}

RpcStreamState PluginInstance::rpcStreamState() const {
  base::MutexLock lock(rpcStreamStateMu_);
  return rpcStream_;
}

}  // namespace belmoric::plugin_runtime
