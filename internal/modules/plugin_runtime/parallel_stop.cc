/*
 * Stops the named plugins together in four phases, each begun after the one before has returned.
 * The collected instances are all signalled, then waited for until one shared deadline; those
 * still running are killed, and at the end every collected instance is released, killed or not.
 * The first three phases join their own task groups, while the releases run on the runtime's tasks
 * and may outlast the call. Failed kills and missed deadlines are logged, not returned.
 */
#include "internal/modules/plugin_runtime/parallel_stop.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/bounded_queue.h"

namespace belmoric::plugin_runtime {

namespace {

constexpr std::string_view kSuspend = "suspend";

// 0 stands for an instance without a process, which keeps the logged pids in step with the plugin
// ids.
std::int64_t PidOf(PluginInstance& inst) {
  auto process = inst.StartedProcess();
  return process ? static_cast<std::int64_t>(process->pid()) : 0;
}

}  // namespace

void ParallelStop::stopPluginsParallel(const std::set<std::string>& names) {
  const PluginStopper::StopUnderWay under_way(stopper_);
  auto collected = collectAndSignalPlugins(names);
  if (collected.empty()) {
    env_.logger.Info("no plugins to stop");
    return;
  }
  auto remaining = waitForGracefulExits(collected, env_.options.parallel_exit_wait);
  forceKillPlugins(remaining, env_.options.parallel_kill_wait);
  // Takes the whole collection, not just the remaining ones: plugins that exited by themselves
  // need their release too.
  cleanupAllPluginsParallel(collected, env_.options.parallel_cleanup_wait);
}

std::vector<std::shared_ptr<PluginInstance>> ParallelStop::collectAndSignalPlugins(
    const std::set<std::string>& names) {
  std::vector<std::shared_ptr<PluginInstance>> collected = table_.takeNamedForStop(names);
  env_.logger.Info("signaling specific plugins to stop", "count",
                   static_cast<std::int64_t>(collected.size()));
  // Every stop reason is set before the first signal goes out, as an instance may end as soon as
  // it is signalled.
  if (env_.rpc_manager) {
    for (const auto& inst : collected)
      env_.rpc_manager->SetPluginStopReason(inst->InstanceID, std::string(kSuspend));
  }
  base::TaskGroup signals;
  for (const auto& inst : collected) {
    signals.Go("parallel-stop-signal", [this, inst] {
      release_.establishTerminalPluginStop(*inst);
      events_.publishPluginEvent("stopping", inst->InstanceID, {{"reason", std::string(kSuspend)}});
    });
  }
  // The graceful deadline is taken only after this, so a slow signal to one instance does not use
  // up the time of another.
  signals.Wait();
  return collected;
}

std::vector<std::shared_ptr<PluginInstance>> ParallelStop::waitForGracefulExits(
    const std::vector<std::shared_ptr<PluginInstance>>& instances,
    std::chrono::nanoseconds deadline) {
  // Taken before it is announced: whoever sees the announcement knows the deadline is set.
  const base::MonoClock::time_point until = base::Monotonic().After(deadline);
  env_.logger.Info("waiting for plugins to exit gracefully", "timeout", deadline);
  // One slot per instance and one push per task, so the queue has room for each result.
  base::BoundedQueue<std::pair<std::shared_ptr<PluginInstance>, bool>> results(instances.size());
  base::TaskGroup waits;
  for (const auto& inst : instances) {
    waits.Go("parallel-stop-exit", [inst, until, &results] {
      // An instance without a process has no exit to wait for and counts as exited. The others
      // share one point in time: three stubborn plugins with a 2 s deadline take 2 s together, not
      // 6 s.
      const bool exited = !inst->StartedProcess() || inst->processExited().WaitUntil(until);
      (void)results.TryPush({inst, exited});
    });
  }
  std::vector<std::shared_ptr<PluginInstance>> remaining;
  std::int64_t exited = 0;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    // Results come in the order the waits end, so `remaining` need not follow the order of
    // `instances`.
    auto result = results.Pop();
    if (!result) break;
    if (result->second) {
      ++exited;
      env_.logger.Debug("plugin exited gracefully", "plugin_id", result->first->InstanceID);
    } else {
      remaining.push_back(result->first);
    }
  }
  // The tasks hold `results` by reference and may still be inside TryPush after the last Pop.
  waits.Wait();
  env_.logger.Info("graceful exit phase complete", "exited", exited, "still_running",
                   static_cast<std::int64_t>(remaining.size()));
  return remaining;
}

void ParallelStop::forceKillPlugins(const std::vector<std::shared_ptr<PluginInstance>>& instances,
                                    std::chrono::nanoseconds deadline) {
  if (instances.empty()) return;
  std::vector<std::string> ids;
  std::vector<std::int64_t> pids;
  for (const auto& inst : instances) {
    ids.push_back(inst->InstanceID);
    pids.push_back(PidOf(*inst));
  }
  env_.logger.Warn("plugin force termination initiated", "reason",
                   "plugins remained active after the graceful shutdown deadline", "action",
                   "inspect shutdown behavior for the affected plugins", "count",
                   static_cast<std::int64_t>(instances.size()), "plugin_ids", ids, "pids", pids);
  base::TaskGroup kills;
  for (const auto& inst : instances) {
    kills.Go("parallel-stop-kill", [this, inst, deadline] {
      std::shared_ptr<ChildProcess> process = inst->StartedProcess();
      if (!process) return;
      const std::string& id = inst->InstanceID;
      const auto pid = static_cast<std::int64_t>(process->pid());
      // The kill goes through the child's own lock: a child reaped meanwhile is never signalled.
      if (auto killed = env_.options.terminate_process(process.get()); !killed) {
        env_.logger.Error("failed to kill plugin process", "plugin_id", id, "pid", pid, "error",
                          killed.error());
        return;
      }
      // The time runs from the kill of this plugin, not from the start of the phase. Missing it is
      // only logged, and the release follows regardless.
      if (inst->processExited().WaitUntil(base::Monotonic().After(deadline))) {
        env_.logger.Debug("plugin died after force kill", "plugin_id", id);
      } else {
        env_.logger.Error("plugin did not die even after force kill", "plugin_id", id, "pid", pid);
      }
    });
  }
  kills.Wait();
}

void ParallelStop::cleanupAllPluginsParallel(
    const std::vector<std::shared_ptr<PluginInstance>>& instances,
    std::chrono::nanoseconds deadline) {
  env_.logger.Info("cleaning up plugin resources", "count",
                   static_cast<std::int64_t>(instances.size()));
  // Owned by the runtime, not by this call: a release that overruns the deadline goes on.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(instances.size());
  auto complete = std::make_shared<base::Signal>();
  // With no instances no task would close the signal, and the wait below would run its full
  // length.
  if (instances.empty()) complete->Close();
  for (const auto& inst : instances) {
    env_.tasks.Go("parallel-stop-cleanup", [this, inst, remaining, complete] {
      release_.cleanupPluginFast(inst, std::string(kSuspend));
      // fetch_sub returns the count before the subtraction: of three releases the first two to
      // finish get 3 and 2, and the last gets 1 and closes the signal.
      if (remaining->fetch_sub(1) == 1) complete->Close();
    });
  }
  if (complete->WaitUntil(base::Monotonic().After(deadline))) {
    env_.logger.Info("all plugin cleanups complete");
  } else {
    env_.logger.Warn("plugin cleanup deadline exceeded", "reason",
                     "one or more plugin cleanup operations did not finish", "action",
                     "inspect remaining plugin processes and resources");
  }
}

}  // namespace belmoric::plugin_runtime
