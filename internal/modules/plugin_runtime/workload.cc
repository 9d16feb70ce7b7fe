#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "internal/lifecyclepolicy/policy.h"
#include "internal/modules/plugin_runtime/plugin_runtime.h"

namespace belmoric::plugin_runtime {

namespace {

constexpr std::string_view kWorkloadIdleTopic = "workload.idle.";

bool GetsWorkloadGrace(const StopReason& reason) {
  return reason == "upgrade" || reason == "shutdown";
}

}  // namespace

void PluginRuntime::NotifyPluginWorkloadState(const std::string& plugin_id, bool busy,
                                              const std::string& workload_class,
                                              const std::string& detail) {
  std::shared_ptr<WorkloadState> state;
  {
    std::lock_guard lock(workloadMu_);
    auto& slot = workloadStates_[plugin_id];
    if (!slot) slot = std::make_shared<WorkloadState>();
    state = slot;
  }
  bool was_busy;
  {
    std::lock_guard lock(state->mu);
    was_busy = std::exchange(state->busy, busy);
    state->workload_class = busy ? workload_class : "";
    state->detail = busy ? detail : "";
    std::exchange(state->changed, std::make_shared<base::Signal>())->Close();
  }
  logger_.Debug("plugin workload state reported", "plugin_id", plugin_id, "busy", busy,
                "workload_class", workload_class, "detail", detail);
  if (was_busy && !busy) publishWorkloadIdleTransition(plugin_id);
}

std::shared_ptr<PluginRuntime::WorkloadState> PluginRuntime::lookupWorkloadState(
    const std::string& plugin_id) {
  std::lock_guard lock(workloadMu_);
  auto found = workloadStates_.find(plugin_id);
  return found == workloadStates_.end() ? nullptr : found->second;
}

void PluginRuntime::dropWorkloadState(const std::string& plugin_id) {
  std::lock_guard lock(workloadMu_);
  workloadStates_.erase(plugin_id);
}

void PluginRuntime::publishWorkloadIdleTransition(const std::string& plugin_id) {
  if (!messageBus_) return;
  std::string name;
  {
    std::lock_guard lock(pluginsMutex_);
    auto found = runningPlugins_.find(plugin_id);
    // An instance on its way out has nothing left to defer for.
    if (found == runningPlugins_.end()) return;
    name = found->second->PluginName;
  }
  if (auto published =
          messageBus_->Publish(std::string(kEventExchange), std::string(kWorkloadIdleTopic) + name,
                               std::string(kModuleName), {}, plugin_id);
      !published) {
    logger_.Debug("workload idle event publish failed", "plugin_id", plugin_id, "error",
                  published.error());
  }
}

void PluginRuntime::waitForWorkloadGrace(PluginInstance& inst, const StopReason& reason) {
  if (!GetsWorkloadGrace(reason) || !inst.consumeWorkloadGrace()) return;
  auto state = lookupWorkloadState(inst.InstanceID);
  if (!state) return;
  auto snapshot = state->snapshot();
  if (!snapshot.busy) return;
  const std::string& id = inst.InstanceID;
  const std::chrono::nanoseconds grace =
      options_.workload_stop_grace > std::chrono::nanoseconds::zero()
          ? options_.workload_stop_grace
          : lifecyclepolicy::For(snapshot.workload_class).StopGrace;
  const std::chrono::nanoseconds poll =
      options_.workload_liveness_poll > std::chrono::nanoseconds::zero()
          ? options_.workload_liveness_poll
          : std::chrono::nanoseconds(std::chrono::milliseconds(250));
  logger_.Info("waiting for busy plugin workload before stop", "plugin_id", id, "workload_class",
               snapshot.workload_class, "detail", snapshot.detail, "grace", grace, "reason",
               reason);
  signalGracefulStop(inst);
  {
    std::lock_guard lock(pluginsMutex_);
    workloadGraceWaits_[id] = &inst;
  }
  struct LeavesGraceWaits {
    PluginRuntime& runtime;
    const std::string& id;
    ~LeavesGraceWaits() {
      std::lock_guard lock(runtime.pluginsMutex_);
      runtime.workloadGraceWaits_.erase(id);
    }
  } leaves{*this, id};
  const base::MonoClock::time_point deadline = base::Monotonic().After(grace);
  base::MonoClock::time_point next_poll = base::Monotonic().After(poll);
  while (true) {
    snapshot = state->snapshot();
    if (!snapshot.busy) {
      logger_.Debug("workload grace released", "plugin_id", id, "cause", "idle");
      return;
    }
    if (inst.IsProcessExited()) {
      logger_.Debug("workload grace released", "plugin_id", id, "cause", "process_exit");
      return;
    }
    if (!inst.rpcStreamActive()) {
      logger_.Debug("workload grace released", "plugin_id", id, "cause", "liveness_lost");
      return;
    }
    // The stream's liveness has no signal of its own: it is looked at once a poll interval,
    // and only while a grace runs.
    if (base::Monotonic().Now() >= deadline) break;
    (void)base::WaitAny({&inst.processExited(), snapshot.changed.get()},
                        std::min(deadline, next_poll));
    if (base::Monotonic().Now() >= next_poll) next_poll += poll;
  }
  logger_.Warn("plugin workload grace ceiling reached", "reason",
               "plugin remained busy for the full workload stop grace", "action",
               "stop proceeds; inspect plugin workload duration if interruption recurs",
               "plugin_id", id, "grace", grace);
}

void PluginRuntime::signalGracefulStop(PluginInstance& inst) {
  auto signalled = options_.graceful_stop_signal ? options_.graceful_stop_signal(inst)
                                                 : platformGracefulStopSignal(inst);
  if (!signalled) {
    logging::LogDegradation(logger_, "graceful-stop nudge failed; relying on bounded grace",
                            "the busy plugin could not be signaled to drain",
                            "inspect plugin process state if drains keep missing the grace window",
                            "graceful-stop nudge failure details", signalled.error(), "plugin_id",
                            inst.InstanceID);
  }
}

base::Result<> PluginRuntime::platformGracefulStopSignal(PluginInstance& inst) {
  std::shared_ptr<ChildProcess> process = inst.StartedProcess();
  if (!process) return {};
  // The process alone: its helpers are its own business while it drains.
  return process->Kill(SIGTERM, false);
}

void PluginRuntime::awaitWorkloadGraceForStopAll(const std::vector<std::string>& names) {
  std::vector<std::shared_ptr<PluginInstance>> instances;
  {
    std::lock_guard lock(pluginsMutex_);
    for (const auto& [id, inst] : runningPlugins_) {
      if (std::find(names.begin(), names.end(), inst->PluginName) != names.end()) {
        instances.push_back(inst);
      }
    }
  }
  awaitWorkloadGraceForInstances(instances);
}

void PluginRuntime::awaitWorkloadGraceForAllRunning() {
  std::vector<std::shared_ptr<PluginInstance>> instances;
  {
    std::lock_guard lock(pluginsMutex_);
    for (const auto& [id, inst] : runningPlugins_)
      instances.push_back(inst);
  }
  awaitWorkloadGraceForInstances(instances);
}

void PluginRuntime::awaitWorkloadGraceForInstances(
    const std::vector<std::shared_ptr<PluginInstance>>& instances) {
  base::TaskGroup waits;
  for (const auto& inst : instances) {
    waits.Go("workload-grace", [this, inst] { waitForWorkloadGrace(*inst, "shutdown"); });
  }
  waits.Wait();
}

}  // namespace belmoric::plugin_runtime
