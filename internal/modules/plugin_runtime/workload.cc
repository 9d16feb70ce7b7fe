#include "internal/modules/plugin_runtime/workload.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "internal/lifecyclepolicy/policy.h"

namespace belmoric::plugin_runtime {

namespace {

constexpr std::string_view kWorkloadIdleTopic = "workload.idle.";

bool GetsWorkloadGrace(const StopReason& reason) {
  return reason == "upgrade" || reason == "shutdown";
}

// The plugin's own process has ended, whether or not its exit has been dealt with yet.
bool processHasEnded(const PluginInstance& inst) {
  const std::shared_ptr<ChildProcess> process = inst.StartedProcess();
  return process && process->HasExited();
}

}  // namespace

WorkloadState::Snapshot WorkloadState::snapshot() const {
  base::MutexLock lock(mu_);
  return {busy_, workload_class_, detail_, changed_};
}

bool WorkloadState::report(bool busy, const std::string& workload_class,
                           const std::string& detail) {
  base::MutexLock lock(mu_);
  const bool was_busy = std::exchange(busy_, busy);
  workload_class_ = busy ? workload_class : "";
  detail_ = busy ? detail : "";
  std::exchange(changed_, std::make_shared<base::Signal>())->Close();
  return was_busy;
}

void WorkloadStates::NotifyPluginWorkloadState(const std::string& plugin_id, bool busy,
                                               const std::string& workload_class,
                                               const std::string& detail) {
  std::shared_ptr<WorkloadState> state;
  {
    base::MutexLock lock(workloadMu_);
    auto& slot = workloadStates_[plugin_id];
    if (!slot) slot = std::make_shared<WorkloadState>();
    state = slot;
  }
  const bool was_busy = state->report(busy, workload_class, detail);
  env_.logger.Debug("plugin workload state reported", "plugin_id", plugin_id, "busy", busy,
                    "workload_class", workload_class, "detail", detail);
  if (was_busy && !busy) publishWorkloadIdleTransition(plugin_id);
}

std::shared_ptr<WorkloadState> WorkloadStates::lookupWorkloadState(
    const std::string& plugin_id) const {
  base::MutexLock lock(workloadMu_);
  auto found = workloadStates_.find(plugin_id);
  return found == workloadStates_.end() ? nullptr : found->second;
}

void WorkloadStates::dropWorkloadState(const std::string& plugin_id) {
  base::MutexLock lock(workloadMu_);
  workloadStates_.erase(plugin_id);
}

void WorkloadStates::publishWorkloadIdleTransition(const std::string& plugin_id) {
  if (!env_.bus) return;
  auto inst = table_.find(plugin_id);
  // An instance on its way out has nothing left to defer for.
  if (!inst) return;
  if (auto published = env_.bus->Publish(std::string(kEventExchange),
                                         std::string(kWorkloadIdleTopic) + inst->PluginName,
                                         std::string(kModuleName), {}, plugin_id);
      !published) {
    env_.logger.Debug("workload idle event publish failed", "plugin_id", plugin_id, "error",
                      published.error());
  }
}

void WorkloadStates::waitForWorkloadGrace(PluginInstance& inst, const StopReason& reason) {
  if (!GetsWorkloadGrace(reason) || !inst.consumeWorkloadGrace()) return;
  auto state = lookupWorkloadState(inst.InstanceID);
  if (!state) return;
  auto snapshot = state->snapshot();
  if (!snapshot.busy) return;
  const std::string& id = inst.InstanceID;
  const std::chrono::nanoseconds grace =
      env_.options.workload_stop_grace > std::chrono::nanoseconds::zero()
          ? env_.options.workload_stop_grace
          : lifecyclepolicy::For(snapshot.workload_class).StopGrace;
  const std::chrono::nanoseconds poll =
      env_.options.workload_liveness_poll > std::chrono::nanoseconds::zero()
          ? env_.options.workload_liveness_poll
          : std::chrono::nanoseconds(std::chrono::milliseconds(250));
  env_.logger.Info("waiting for busy plugin workload before stop", "plugin_id", id,
                   "workload_class", snapshot.workload_class, "detail", snapshot.detail, "grace",
                   grace, "reason", reason);
  signalGracefulStop(inst);
  {
    base::MutexLock lock(workloadMu_);
    workloadGraceWaits_[id] = &inst;
  }
  struct LeavesGraceWaits {
    WorkloadStates& states;
    const std::string& id;
    ~LeavesGraceWaits() {
      base::MutexLock lock(states.workloadMu_);
      states.workloadGraceWaits_.erase(id);
    }
  } leaves{*this, id};
  const base::MonoClock::time_point deadline = base::Monotonic().After(grace);
  base::MonoClock::time_point next_poll = base::Monotonic().After(poll);
  while (true) {
    snapshot = state->snapshot();
    if (!snapshot.busy) {
      env_.logger.Debug("workload grace released", "plugin_id", id, "cause", "idle");
      return;
    }
    if (inst.IsProcessExited() || processHasEnded(inst)) {
      // The exit watcher counts the exit only once it has ended the rest of the plugin's group;
      // until then the stop is not to take the instance for a live one whose session was lost.
      (void)base::WaitAny({&inst.processExited()}, deadline);
      env_.logger.Debug("workload grace released", "plugin_id", id, "cause", "process_exit");
      return;
    }
    if (!inst.rpcStreamActive()) {
      env_.logger.Debug("workload grace released", "plugin_id", id, "cause", "liveness_lost");
      return;
    }
    // The stream's liveness has no signal of its own: it is looked at once a poll interval,
    // and only while a grace runs.
    if (base::Monotonic().Now() >= deadline) break;
    (void)base::WaitAny({&inst.processExited(), snapshot.changed.get()},
                        std::min(deadline, next_poll));
    if (base::Monotonic().Now() >= next_poll) next_poll += poll;
  }
  env_.logger.Warn("plugin workload grace ceiling reached", "reason",
                   "plugin remained busy for the full workload stop grace", "action",
                   "stop proceeds; inspect plugin workload duration if interruption recurs",
                   "plugin_id", id, "grace", grace);
}

void WorkloadStates::signalGracefulStop(PluginInstance& inst) {
  auto signalled = env_.options.graceful_stop_signal ? env_.options.graceful_stop_signal(inst)
                                                     : platformGracefulStopSignal(inst);
  if (!signalled) {
    logging::LogDegradation(env_.logger, "graceful-stop nudge failed; relying on bounded grace",
                            "the busy plugin could not be signaled to drain",
                            "inspect plugin process state if drains keep missing the grace window",
                            "graceful-stop nudge failure details", signalled.error(), "plugin_id",
                            inst.InstanceID);
  }
}

base::Result<> WorkloadStates::platformGracefulStopSignal(PluginInstance& inst) {
  std::shared_ptr<ChildProcess> process = inst.StartedProcess();
  if (!process) return {};
  // The process alone: its helpers are its own business while it drains.
  return process->Kill(SIGTERM, false);
}

void WorkloadStates::awaitWorkloadGraceForStopAll(const std::vector<std::string>& names) {
  awaitWorkloadGraceForInstances(table_.instancesOf(names));
}

void WorkloadStates::awaitWorkloadGraceForAllRunning() {
  awaitWorkloadGraceForInstances(table_.instances());
}

void WorkloadStates::rpcStreamLostDuringGrace(const std::string& plugin_id) {
  base::MutexLock lock(workloadMu_);
  if (auto waiting = workloadGraceWaits_.find(plugin_id); waiting != workloadGraceWaits_.end()) {
    waiting->second->markRpcStreamLost();
  }
}

void WorkloadStates::awaitWorkloadGraceForInstances(
    const std::vector<std::shared_ptr<PluginInstance>>& instances) {
  base::TaskGroup waits;
  for (const auto& inst : instances) {
    waits.Go("workload-grace", [this, inst] { waitForWorkloadGrace(*inst, "shutdown"); });
  }
  waits.Wait();
}

}  // namespace belmoric::plugin_runtime
