#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"
#include "internal/modules/plugin_runtime/instance_table.h"
#include "internal/modules/plugin_runtime/plugin_events.h"
#include "internal/modules/plugin_runtime/plugin_instance.h"
#include "internal/modules/plugin_runtime/plugin_release.h"
#include "internal/modules/plugin_runtime/plugin_starts.h"
#include "internal/modules/plugin_runtime/runtime_env.h"
#include "internal/modules/plugin_runtime/settings.h"

namespace belmoric::plugin_runtime {

class PluginLauncher;

// The restart policy of unplanned exits and the delayed restarts it schedules, with a back-off
// per plugin name that grows while the plugin crash-loops and starts again from its base after a
// long run.
//
// A stop of a name ends the restarts of it that are pending, so that nothing brings the plugin
// back behind the stop's answer; a host transition holds the restarts of the plugins it drains
// until its restoration begins, and those that came due meanwhile follow then.
//
// pluginRestartMu_ guards the back-off state, the restarts scheduled, the stops counted and the
// holds; it is never held while anything waits, and no other lock of the runtime is taken under
// it.
class RestartScheduler {
 public:
  RestartScheduler(RuntimeEnv& env, const RuntimeSettings& settings, const InstanceTable& table,
                   PluginRelease& release, PluginEvents& events, PluginStarts& starts,
                   PluginLauncher& launcher)
      : env_(env),
        settings_(settings),
        table_(table),
        release_(release),
        events_(events),
        starts_(starts),
        launcher_(launcher) {}

  // Whether an exit of `kind` ("normal", "crash", "error", "idle") with `code` is restarted.
  bool shouldRestartPlugin(const PluginInstance& inst, const std::string& kind, int code) const;
  // How many stops of `name` have cancelled its restarts so far. The exit watcher reads it while
  // the exited instance is still listed, before it hands the exit over, so that a stop that finds
  // the instance gone and ends before the restart is scheduled is still seen.
  std::uint64_t stopCount(const std::string& name) const;
  // Computes the delay, publishes "restart.scheduled", releases the old instance and starts the
  // delayed restart task. Schedules nothing and returns false when a stop of the name has come
  // since `stops_seen` was read: the caller releases the instance as stopped.
  bool schedulePluginRestart(const std::shared_ptr<PluginInstance>& inst,
                             const std::string& restart_reason, const StopReason& cleanup_reason,
                             std::uint64_t stops_seen);
  // A stop of `names`: their pending restarts end without starting anything, each announced by
  // "restart.cancelled" with `reason`, and a restart that an exit seen before the stop would
  // schedule afterwards is not scheduled.
  void cancelPendingRestarts(const std::vector<std::string>& names, const std::string& reason);
  // Holds the restarts of `names` until as many releases: a restart that comes due meanwhile
  // starts nothing and waits for the last release, which lets it start its plugin at once; a stop
  // of the name cancels it as it cancels any pending restart. Returns once a restart that was
  // starting its plugin has given up (cancelled, reason "host_transition"); what it entered in the
  // table by then is left there for the holder to stop.
  void holdRestarts(const std::vector<std::string>& names);
  void releaseRestarts(const std::vector<std::string>& names);
  // The plugin name of the exited instance `plugin_id` whose restart is pending, if any.
  std::optional<std::string> pendingRestartOf(const std::string& plugin_id) const;
  // An instance of the name has registered.
  void recordReady(const std::string& name);
  void ResetRestartStateForPlugin(const std::string& name);
  // The back-off exponent of a name: 0 when it has no restart state.
  int restartBackoffExp(const std::string& name) const;
  // Whether a restart of the name is waiting out its delay or starting the plugin.
  bool restartScheduled(const std::string& name) const;
  // The manifest's policy replaces the instance's only when its start named none.
  base::Result<> UpdateRestartPolicyFromManifest(const std::string& plugin_id,
                                                 const ::plugin::v1::RestartPolicy* policy);

 private:
  struct RestartState {
    int BackoffExp = 0;
    // When an instance of the name last registered.
    std::optional<base::MonoClock::time_point> LastReadyAt;
  };
  // One restart from its scheduling until its start has ended or a stop has cancelled it.
  struct PendingRestart {
    std::string old_id;
    // Closed by the cancel, under pluginRestartMu_, which also takes the restart off the list; a
    // start under way gives up on it.
    base::Signal cancelled;
    // Set under pluginRestartMu_ once the restart has begun to start its plugin.
    bool starting = false;
    // Set under pluginRestartMu_ while a hold keeps the restart from starting; closed once the
    // last hold of the name is released.
    std::shared_ptr<base::Signal> unheld;
    // Closed when the restart's task has ended.
    base::Signal ended;
  };
  enum class Begin { kStart, kCancelled, kHeld };

  void runPluginRestart(const std::shared_ptr<PluginInstance>& old, std::chrono::nanoseconds delay,
                        const std::string& reason, const std::shared_ptr<PendingRestart>& pending);
  // Takes the restart off the list; false when a cancel has taken it off already.
  bool unscheduleRestart(const std::string& name, const PendingRestart& pending)
      BELMORIC_EXCLUDES(pluginRestartMu_);
  // Whether the restart may start its plugin now; from then on a hold waits for it to end. When a
  // hold keeps it from starting, `unheld` is the signal of that hold's release.
  Begin beginStart(const std::string& name, PendingRestart& pending,
                   std::shared_ptr<base::Signal>& unheld) BELMORIC_EXCLUDES(pluginRestartMu_);
  // Counts a stop of `name` and cancels its pending restarts, which it returns.
  std::vector<std::shared_ptr<PendingRestart>> cancelLocked(const std::string& name)
      BELMORIC_REQUIRES(pluginRestartMu_);
  void announceCancelled(const std::string& name,
                         const std::vector<std::shared_ptr<PendingRestart>>& cancelled,
                         const std::string& reason);

  RuntimeEnv& env_;
  const RuntimeSettings& settings_;
  const InstanceTable& table_;
  PluginRelease& release_;
  PluginEvents& events_;
  PluginStarts& starts_;
  PluginLauncher& launcher_;
  mutable base::Mutex pluginRestartMu_;
  std::map<std::string, RestartState> pluginRestartState_ BELMORIC_GUARDED_BY(pluginRestartMu_);
  // Restarts per name between their scheduling and the end of their start.
  std::map<std::string, std::vector<std::shared_ptr<PendingRestart>>> restartsScheduled_
      BELMORIC_GUARDED_BY(pluginRestartMu_);
  // Stops per name that cancelled its restarts.
  std::map<std::string, std::uint64_t> stopsCounted_ BELMORIC_GUARDED_BY(pluginRestartMu_);
  // Holds per name.
  std::map<std::string, int> restartHolds_ BELMORIC_GUARDED_BY(pluginRestartMu_);
};

// The restart delay before jitter: `base_seconds` (10 when not positive) doubled `exponent` times,
// never above 30 minutes.
std::chrono::seconds restartBackoffDelay(std::int64_t base_seconds, int exponent);

}  // namespace belmoric::plugin_runtime
