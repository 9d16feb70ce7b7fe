/*
 * Translates the calls of a host transition into calls on the runtime's instance table, starts,
 * stopper, launcher and restart scheduler, and converts their results to the transition's own
 * types. The factory at the end puts a lifecycle on top of such a runtime and hands it to the
 * request handler together with settings, logger, clock and file system.
 */
#include "internal/modules/plugin_runtime/host_transition_wiring.h"

#include <memory>
#include <string>
#include <utility>

namespace belmoric::plugin_runtime {

hostTransitionRuntime::Table RuntimeHostTransitions::PluginTable() {
  InstanceTable::View view = table_.view();
  Table table{.start_order = std::move(view.start_order), .instances = {}};
  for (const auto& inst : view.instances)
    table.instances.push_back({inst->InstanceID, inst->PluginName});
  return table;
}

hostTransitionRuntime::StartsHeld RuntimeHostTransitions::HoldStartsForStop(
    const std::string& name) {
  auto hold = std::make_shared<PluginStarts::StopHold>(starts_.holdForStop({name}));
  // The names are read before the hold is moved into the result, since the pointer is null after
  // the move. The shared holder keeps the hold alive until its last copy is gone.
  std::vector<std::string> names = hold->names();
  return {.holder = std::move(hold), .names = std::move(names)};
}

hostTransitionRuntime::StopResult RuntimeHostTransitions::StopInstance(
    const std::string& instance_id) {
  auto stopped = stopper_.stopInstance(instance_id, "suspend");
  return {.forced = stopped.forced, .error = std::move(stopped.error)};
}

base::Result<> RuntimeHostTransitions::StartPlugin(const std::string& name) {
  // The launch runs inside starts_, which supplies the cancellation signal passed on to the
  // launcher.
  auto started = starts_.start(name, {}, [&](const base::Signal& cancelled) {
    return launcher_.startPluginUnlessRunning(name, cancelled);
  });
  if (!started) return base::Fail(started.error());
  return {};
}

void RuntimeHostTransitions::HoldRestarts(const std::vector<std::string>& names) {
  restarts_.holdRestarts(names);
}

void RuntimeHostTransitions::ReleaseRestarts(const std::vector<std::string>& names) {
  restarts_.releaseRestarts(names);
}

std::shared_ptr<hostTransitionRequests> newRuntimeHostTransitionRequests(
    RuntimeEnv& env, const RuntimeSettings& settings,
    std::shared_ptr<hostTransitionRuntime> runtime) {
  auto lifecycle = std::make_shared<runtimeHostTransitionLifecycle>(std::move(runtime));
  return std::make_shared<hostTransitionRequests>(
      [&settings](std::string_view key, const std::string& fallback) {
        return settings.fetchConfigValue(key, fallback);
      },
      std::move(lifecycle), env.logger, *env.options.wall_clock, base::OsFileSystem());
}

}  // namespace belmoric::plugin_runtime
