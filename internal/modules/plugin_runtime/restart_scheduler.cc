#include "internal/modules/plugin_runtime/restart_scheduler.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "internal/base/backoff.h"
#include "internal/base/go_duration.h"
#include "internal/base/saturating_duration.h"
#include "internal/modules/plugin_runtime/plugin_launch.h"
#include "proto/plugin/plugin.pb.h"

namespace belmoric::plugin_runtime {

namespace {

constexpr std::chrono::seconds kMaxRestartDelay{1800};
constexpr int kMaxBackoffExp = 20;
constexpr int kIdleExitCode = 10;
constexpr double kRestartJitter = 0.1;
// A plugin that ran this long after registering did not crash-loop: its back-off does not grow.
constexpr auto kStableUptime = std::chrono::seconds(60);

}  // namespace

std::chrono::seconds restartBackoffDelay(std::int64_t base_seconds, int exponent) {
  const std::int64_t base = base_seconds > 0 ? base_seconds : kDefaultRestartDelaySeconds;
  // Whole seconds doubled and capped at whole seconds stay whole seconds.
  return std::chrono::duration_cast<std::chrono::seconds>(
      base::DoublingBackoff(base::SaturatingSeconds(base), exponent, kMaxRestartDelay));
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

std::optional<std::string> RestartScheduler::pendingRestartOf(const std::string& plugin_id) const {
  base::MutexLock lock(pluginRestartMu_);
  for (const auto& [name, pending] : restartsScheduled_) {
    for (const auto& restart : pending) {
      if (restart->old_id == plugin_id) return name;
    }
  }
  return std::nullopt;
}

std::uint64_t RestartScheduler::stopCount(const std::string& name) const {
  base::MutexLock lock(pluginRestartMu_);
  auto found = stopsCounted_.find(name);
  return found == stopsCounted_.end() ? 0 : found->second;
}

bool RestartScheduler::unscheduleRestart(const std::string& name, const PendingRestart& pending) {
  base::MutexLock lock(pluginRestartMu_);
  auto found = restartsScheduled_.find(name);
  if (found == restartsScheduled_.end()) return false;
  const auto erased = std::erase_if(
      found->second, [&pending](const auto& listed) { return listed.get() == &pending; });
  if (found->second.empty()) restartsScheduled_.erase(found);
  return erased > 0;
}

RestartScheduler::Begin RestartScheduler::beginStart(const std::string& name,
                                                     PendingRestart& pending,
                                                     std::shared_ptr<base::Signal>& unheld) {
  base::MutexLock lock(pluginRestartMu_);
  if (pending.cancelled.IsClosed()) return Begin::kCancelled;
  if (restartHolds_.contains(name)) {
    pending.unheld = std::make_shared<base::Signal>();
    unheld = pending.unheld;
    return Begin::kHeld;
  }
  pending.starting = true;
  return Begin::kStart;
}

std::vector<std::shared_ptr<RestartScheduler::PendingRestart>> RestartScheduler::cancelLocked(
    const std::string& name) {
  ++stopsCounted_[name];
  auto found = restartsScheduled_.find(name);
  if (found == restartsScheduled_.end()) return {};
  std::vector<std::shared_ptr<PendingRestart>> cancelled = std::move(found->second);
  restartsScheduled_.erase(found);
  for (const auto& pending : cancelled)
    pending->cancelled.Close();
  return cancelled;
}

void RestartScheduler::announceCancelled(
    const std::string& name, const std::vector<std::shared_ptr<PendingRestart>>& cancelled,
    const std::string& reason) {
  for (const auto& pending : cancelled) {
    env_.logger.Info("pending restart cancelled", "plugin", name, "plugin_id", pending->old_id,
                     "reason", reason);
    events_.publishPluginEvent("restart.cancelled", pending->old_id, {{"reason", reason}});
  }
}

void RestartScheduler::cancelPendingRestarts(const std::vector<std::string>& names,
                                             const std::string& reason) {
  for (const std::string& name : names) {
    std::vector<std::shared_ptr<PendingRestart>> cancelled;
    {
      base::MutexLock lock(pluginRestartMu_);
      cancelled = cancelLocked(name);
    }
    announceCancelled(name, cancelled, reason);
  }
}

void RestartScheduler::holdRestarts(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // A restart still waiting out its delay stays listed, and waits for the release when it comes
    // due; one that is starting its plugin is cancelled.
    std::vector<std::shared_ptr<PendingRestart>> starting;
    {
      base::MutexLock lock(pluginRestartMu_);
      ++restartHolds_[name];
      if (auto found = restartsScheduled_.find(name); found != restartsScheduled_.end()) {
        std::erase_if(found->second, [&starting](const std::shared_ptr<PendingRestart>& pending) {
          if (!pending->starting) return false;
          starting.push_back(pending);
          return true;
        });
        if (found->second.empty()) restartsScheduled_.erase(found);
      }
    }
    for (const auto& pending : starting)
      pending->cancelled.Close();
    announceCancelled(name, starting, "host_transition");
    // The start gives up on the cancel: waited out, so that the holder's next look at the table
    // finds whatever it left there.
    for (const auto& pending : starting)
      pending->ended.Wait();
  }
}

void RestartScheduler::releaseRestarts(const std::vector<std::string>& names) {
  std::vector<std::shared_ptr<base::Signal>> unheld;
  {
    base::MutexLock lock(pluginRestartMu_);
    for (const std::string& name : names) {
      auto found = restartHolds_.find(name);
      if (found == restartHolds_.end() || --found->second != 0) continue;
      restartHolds_.erase(found);
      if (auto waiting = restartsScheduled_.find(name); waiting != restartsScheduled_.end()) {
        for (const auto& pending : waiting->second) {
          if (pending->unheld) unheld.push_back(std::move(pending->unheld));
          pending->unheld.reset();
        }
      }
    }
  }
  for (const auto& signal : unheld)
    signal->Close();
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

bool RestartScheduler::schedulePluginRestart(const std::shared_ptr<PluginInstance>& inst,
                                             const std::string& restart_reason,
                                             const StopReason& cleanup_reason,
                                             std::uint64_t stops_seen) {
  const std::string& name = inst->PluginName;
  std::string reason = restart_reason;
  std::chrono::nanoseconds delay;
  int exponent;
  auto pending = std::make_shared<PendingRestart>();
  pending->old_id = inst->InstanceID;
  {
    base::MutexLock lock(pluginRestartMu_);
    if (auto stops = stopsCounted_.find(name);
        stops != stopsCounted_.end() && stops->second != stops_seen) {
      env_.logger.Info("restart not scheduled: the plugin was stopped after its exit", "plugin",
                       name, "plugin_id", inst->InstanceID);
      return false;
    }
    RestartState& state = pluginRestartState_[name];
    const base::MonoClock::time_point now = base::Monotonic().Now();
    const bool ran_long =
        state.LastReadyAt && now - *state.LastReadyAt > settings_.restartBackoffReset();
    if (ran_long && state.BackoffExp != 0) {
      // A plugin that stayed up this long is not crash-looping any more: what it did before
      // says nothing about its next start.
      env_.logger.Debug("backoff reset after a long run", "plugin", name, "backoff_exp",
                        static_cast<std::int64_t>(state.BackoffExp));
      state.BackoffExp = 0;
    }
    exponent = state.BackoffExp;
    const std::chrono::nanoseconds plain =
        restartBackoffDelay(inst->restartPolicy().RestartDelaySeconds, exponent);
    delay = env_.options.restart_draw
                ? shared::AddJitter(plain, kRestartJitter, env_.options.restart_draw)
                : shared::AddJitter(plain, kRestartJitter);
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
    // Counted as scheduled until the task has made its start (or was never run), so that whoever
    // asks meanwhile does not start the plugin as well and cut the back-off short.
    restartsScheduled_[name].push_back(pending);
  }
  env_.logger.Info("scheduling restart", "plugin", name, "delay", delay, "backoff_exp",
                   static_cast<std::int64_t>(exponent), "reason", reason);
  events_.publishPluginEvent("restart.scheduled", inst->InstanceID,
                             {{"reason", reason}, {"delay", base::DurationString(delay)}});
  release_.cleanupPluginResourcesStdio(inst->InstanceID, inst, false, cleanup_reason);
  // The instance has ended even though its name comes back: whatever followed it (log
  // forwarding to the monitoring plugin) must not stay on for the length of the delay.
  events_.onPluginStopped(name, inst->InstanceID, cleanup_reason);
  env_.tasks.Go("plugin-restart", [this, inst, delay, reason, pending] {
    runPluginRestart(inst, delay, reason, pending);
  });
  return true;
}

void RestartScheduler::runPluginRestart(const std::shared_ptr<PluginInstance>& old,
                                        std::chrono::nanoseconds delay, const std::string& reason,
                                        const std::shared_ptr<PendingRestart>& pending) {
  const std::string& name = old->PluginName;
  // Off the list however the task ends; a cancel that came first has taken it off already.
  struct Listed {
    RestartScheduler& scheduler;
    const std::string& name;
    const std::shared_ptr<PendingRestart>& pending;
    bool ended = false;
    // False when a cancel took the restart off the list first.
    bool end() {
      ended = true;
      return scheduler.unscheduleRestart(name, *pending);
    }
    ~Listed() {
      if (!ended) (void)end();
      pending->ended.Close();
    }
  } listed{*this, name, pending};
  // Stop ends the wait as well as the module's context: a controller that stops the module
  // without cancelling its context must not get a plugin launched behind its back.
  const auto woken =
      base::WaitAny({&env_.module_context.Done(), &env_.module_stop, &pending->cancelled},
                    base::Monotonic().After(delay));
  if (woken == 2u) {
    env_.logger.Debug("restart task ended: its restart was cancelled", "plugin", name);
    return;
  }
  if (woken) {
    env_.logger.Info("cancelling restart for plugin - agent shutting down during delay", "plugin",
                     name);
    return;
  }
  if (env_.moduleEnding()) {
    env_.logger.Info("cancelling restart for plugin - agent shutting down", "plugin", name);
    return;
  }
  // Decided within the start of the name: a start in progress is waited out, and what it brought
  // up counts as running. A stop of the name cancels the restart before it holds the name's
  // starts, so one that began before this start finds it cancelled here, and one that begins
  // later cancels the start itself.
  std::string running;
  std::shared_ptr<base::Signal> unheld;
  const RestartPolicy policy = old->restartPolicy();
  const PluginStarts::Ask ask{.version = "", .join = false, .sequence = nullptr};
  const auto start = [&](const base::Signal& stop_wanted) {
    switch (beginStart(name, *pending, unheld)) {
      case Begin::kCancelled:
      case Begin::kHeld:
        return base::Result<std::string>(base::Fail(PluginBeingStopped(name)));
      case Begin::kStart:
        break;
    }
    if (auto found = table_.isPluginRunning(name)) {
      running = found->InstanceID;
      return base::Result<std::string>(running);
    }
    // Given up when a stop of the name holds its starts and when the restart is cancelled.
    base::Signal give_up;
    const auto on_stop = stop_wanted.OnClose([&give_up] { give_up.Close(); });
    const auto on_cancel = pending->cancelled.OnClose([&give_up] { give_up.Close(); });
    env_.logger.Info("restarting plugin", "plugin", name);
    auto launched = launcher_.startPlugin(name, policy.Policy, policy.RestartDelaySeconds, give_up);
    stop_wanted.RemoveOnClose(on_stop);
    pending->cancelled.RemoveOnClose(on_cancel);
    return launched;
  };
  auto started = starts_.start(name, ask, start);
  // Held for a host transition: started once the hold is released, unless a stop of the name
  // cancels the restart meanwhile.
  while (unheld) {
    env_.logger.Info("restart held: the plugin is drained for a host transition", "plugin", name);
    const auto released = base::WaitAny(
        {&env_.module_context.Done(), &env_.module_stop, &pending->cancelled, unheld.get()});
    if (released == 2u) {
      env_.logger.Debug("restart task ended: its restart was cancelled", "plugin", name);
      return;
    }
    if (released != 3u) {
      env_.logger.Info("cancelling restart for plugin - agent shutting down during delay", "plugin",
                       name);
      return;
    }
    env_.logger.Info("held restart released", "plugin", name);
    unheld.reset();
    started = starts_.start(name, ask, start);
  }
  // Over before it is announced, so whoever hears of it finds the plugin as the restart left it.
  if (!listed.end()) {
    // The stop that cancelled it has announced it, and stops what this start brought up.
    env_.logger.Debug("restart task ended: its restart was cancelled", "plugin", name);
    return;
  }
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
