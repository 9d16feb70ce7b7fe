#include "internal/modules/plugin_runtime/restart_scheduler.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "internal/base/go_duration.h"
#include "internal/modules/plugin_runtime/plugin_launch.h"
#include "proto/plugin/plugin.pb.h"

namespace belmoric::plugin_runtime {

namespace {

constexpr std::int64_t kMaxRestartDelaySeconds = 1800;
constexpr int kMaxBackoffExp = 20;
constexpr int kIdleExitCode = 10;
constexpr double kRestartJitter = 0.1;
// A plugin that ran this long after registering did not crash-loop: its back-off does not grow.
constexpr auto kStableUptime = std::chrono::seconds(60);

}  // namespace

std::chrono::seconds restartBackoffDelay(std::int64_t base_seconds, int exponent) {
  const std::int64_t base = base_seconds > 0 ? base_seconds : kDefaultRestartDelaySeconds;
  if (base >= kMaxRestartDelaySeconds) return std::chrono::seconds(kMaxRestartDelaySeconds);
  // base < 1800 and the factor at most 2^20: the product stays far inside 64 bits.
  const std::int64_t factor = std::int64_t{1} << std::clamp(exponent, 0, kMaxBackoffExp);
  return std::chrono::seconds(std::min(base * factor, kMaxRestartDelaySeconds));
}

void RestartScheduler::recordReady(const std::string& name) {
  base::MutexLock lock(pluginRestartMu_);
  pluginRestartState_[name].LastReadyAt = base::Monotonic().Now();
}

void RestartScheduler::ResetRestartStateForPlugin(const std::string& name) {
  base::MutexLock lock(pluginRestartMu_);
  pluginRestartState_.erase(name);
}

int RestartScheduler::restartBackoffExp(const std::string& name) const {
  base::MutexLock lock(pluginRestartMu_);
  auto found = pluginRestartState_.find(name);
  return found == pluginRestartState_.end() ? 0 : found->second.BackoffExp;
}

bool RestartScheduler::restartScheduled(const std::string& name) const {
  base::MutexLock lock(pluginRestartMu_);
  return restartsScheduled_.contains(name);
}

void RestartScheduler::unscheduleRestart(const std::string& name) {
  base::MutexLock lock(pluginRestartMu_);
  auto found = restartsScheduled_.find(name);
  if (found != restartsScheduled_.end() && --found->second == 0) restartsScheduled_.erase(found);
}

bool RestartScheduler::shouldRestartPlugin(const PluginInstance& inst, const std::string& kind,
                                           int code) const {
  const std::string& id = inst.InstanceID;
  const std::string policy = inst.restartPolicy().Policy;
  if (code == kIdleExitCode) {
    env_.logger.Info("plugin idle exit - not restarting", "plugin_id", id, "exit_code",
                     static_cast<std::int64_t>(code));
    return false;
  }
  if (policy == "error") {
    if (kind == "normal") {
      env_.logger.Info("plugin exited normally and restart policy is 'error' - not restarting",
                       "plugin_id", id);
      return false;
    }
    env_.logger.Info("plugin exited with error and restart policy is 'error' - will restart",
                     "plugin_id", id);
    return true;
  }
  if (policy == "never") {
    env_.logger.Info("plugin restart policy is 'never' - not restarting", "plugin_id", id);
    return false;
  }
  if (policy == "always") {
    env_.logger.Info("plugin restart policy is 'always' - will restart", "plugin_id", id);
    return true;
  }
  env_.logger.Warn("plugin restart skipped", "reason", "restart policy is not recognized", "action",
                   "correct the plugin restart policy configuration", "plugin_id", id, "policy",
                   policy);
  return false;
}

void RestartScheduler::schedulePluginRestart(const std::shared_ptr<PluginInstance>& inst,
                                             const std::string& restart_reason,
                                             const StopReason& cleanup_reason) {
  const std::string& name = inst->PluginName;
  std::string reason = restart_reason;
  std::chrono::nanoseconds delay;
  int exponent;
  {
    base::MutexLock lock(pluginRestartMu_);
    RestartState& state = pluginRestartState_[name];
    exponent = state.BackoffExp;
    const std::chrono::nanoseconds plain =
        restartBackoffDelay(inst->restartPolicy().RestartDelaySeconds, exponent);
    delay = env_.options.restart_draw
                ? shared::AddJitter(plain, kRestartJitter, env_.options.restart_draw)
                : shared::AddJitter(plain, kRestartJitter);
    const base::MonoClock::time_point now = base::Monotonic().Now();
    if (inst->oversizedStreamReset() && inst->recoveryCommittedForCurrentDisconnect()) {
      // The plugin was recycled for a message size, not for crashing.
      reason = "oversized plugin message";
    } else if (state.LastReadyAt && now - *state.LastReadyAt > kStableUptime) {
      env_.logger.Debug("backoff decayed on stable crash", "plugin", name, "backoff_exp",
                        static_cast<std::int64_t>(exponent));
    } else {
      state.BackoffExp = std::min(exponent + 1, kMaxBackoffExp);
    }
    state.LastReadyAt.reset();
    ++restartsScheduled_[name];
  }
  env_.logger.Info("scheduling restart", "plugin", name, "delay", delay, "backoff_exp",
                   static_cast<std::int64_t>(exponent), "reason", reason);
  events_.publishPluginEvent("restart.scheduled", inst->InstanceID,
                             {{"reason", reason}, {"delay", base::DurationString(delay)}});
  release_.cleanupPluginResourcesStdio(inst->InstanceID, inst, false, cleanup_reason);
  // The instance has ended even though its name comes back: whatever followed it (log
  // forwarding to the monitoring plugin) must not stay on for the length of the delay.
  events_.onPluginStopped(name, inst->InstanceID, cleanup_reason);
  // Counted as scheduled until the task has made its start (or was never run), so that whoever
  // asks meanwhile does not start the plugin as well and cut the back-off short.
  std::shared_ptr<void> scheduled(nullptr, [this, name](void*) { unscheduleRestart(name); });
  env_.tasks.Go("plugin-restart",
                [this, inst, delay, reason, scheduled = std::move(scheduled)]() mutable {
                  runPluginRestart(inst, delay, reason, std::move(scheduled));
                });
}

void RestartScheduler::runPluginRestart(const std::shared_ptr<PluginInstance>& old,
                                        std::chrono::nanoseconds delay, const std::string& reason,
                                        std::shared_ptr<void> scheduled) {
  const std::string& name = old->PluginName;
  // Stop ends the wait as well as the module's context: a controller that stops the module
  // without cancelling its context must not get a plugin launched behind its back.
  if (base::WaitAny({&env_.module_context.Done(), &env_.module_stop},
                    base::Monotonic().After(delay))) {
    env_.logger.Info("cancelling restart for plugin - agent shutting down during delay", "plugin",
                     name);
    return;
  }
  if (env_.moduleEnding()) {
    env_.logger.Info("cancelling restart for plugin - agent shutting down", "plugin", name);
    return;
  }
  // Decided within the start of the name: a start in progress is waited out, and what it brought
  // up counts as running.
  std::string running;
  const RestartPolicy policy = old->restartPolicy();
  const PluginStarts::Ask ask{.version = "", .join = false, .sequence = nullptr};
  auto started = starts_.start(name, ask, [&](const base::Signal& cancelled) {
    if (auto listed = table_.isPluginRunning(name)) {
      running = listed->InstanceID;
      return base::Result<std::string>(running);
    }
    env_.logger.Info("restarting plugin", "plugin", name);
    return launcher_.startPlugin(name, policy.Policy, policy.RestartDelaySeconds, cancelled);
  });
  // Over before it is announced, so whoever hears of it finds the plugin as the restart left it.
  scheduled.reset();
  if (!running.empty()) {
    env_.logger.Info("restart skipped", "plugin", name, "running", running);
    events_.publishPluginEvent("restart.cancelled", old->InstanceID,
                               {{"reason", "already_running"}, {"running", running}});
    return;
  }
  if (!started) {
    env_.logger.Error("failed to restart plugin", "plugin", name, "error", started.error());
    events_.publishPluginEvent("restart.failed", old->InstanceID,
                               {{"error", started.error().Message()}});
    return;
  }
  env_.logger.Info("restarted plugin", "plugin", name, "new_id", *started);
  events_.publishPluginEvent("restarted", *started,
                             {{"previous_instance", old->InstanceID}, {"reason", reason}});
}

base::Result<> RestartScheduler::UpdateRestartPolicyFromManifest(
    const std::string& plugin_id, const ::plugin::v1::RestartPolicy* policy) {
  if (policy == nullptr) return {};
  auto inst = table_.find(plugin_id);
  if (!inst) return base::Fail(base::Errorf("plugin {} not found", plugin_id));
  const RestartPolicy defaults{settings_.defaultRestartPolicy(),
                               settings_.defaultRestartDelaySecs()};
  const RestartPolicy manifest{
      policy->policy().empty() ? settings_.defaultRestartPolicy() : policy->policy(),
      policy->restart_delay_seconds() > 0 ? policy->restart_delay_seconds()
                                          : settings_.defaultRestartDelaySecs()};
  // A start request that named exactly the defaults cannot be told from one that named nothing.
  if (!inst->replaceRestartPolicy(defaults, manifest)) {
    env_.logger.Info(
        "plugin restart policy was set from metadata, not overriding with manifest policy",
        "plugin_id", plugin_id);
    return {};
  }
  env_.logger.Debug("updated restart policy for plugin from manifest", "plugin_id", plugin_id,
                    "policy", manifest.Policy);
  return {};
}

}  // namespace belmoric::plugin_runtime
