#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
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
// per plugin name that grows while the plugin crash-loops.
//
// pluginRestartMu_ guards the back-off state and the restarts scheduled; it is never held while
// anything waits, and no other lock of the runtime is taken under it.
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
  // Computes the delay, publishes "restart.scheduled", releases the old instance and starts the
  // delayed restart task.
  void schedulePluginRestart(const std::shared_ptr<PluginInstance>& inst,
                             const std::string& restart_reason, const StopReason& cleanup_reason);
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

  // `scheduled` counts the restart as scheduled for as long as it is held.
  void runPluginRestart(const std::shared_ptr<PluginInstance>& old, std::chrono::nanoseconds delay,
                        const std::string& reason, std::shared_ptr<void> scheduled);
  void unscheduleRestart(const std::string& name);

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
  std::map<std::string, int> restartsScheduled_ BELMORIC_GUARDED_BY(pluginRestartMu_);
};

// The restart delay before jitter: `base_seconds` (10 when not positive) doubled `exponent` times
// (at most 20), never above 30 minutes.
std::chrono::seconds restartBackoffDelay(std::int64_t base_seconds, int exponent);

}  // namespace belmoric::plugin_runtime
