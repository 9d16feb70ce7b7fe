#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/core/message_bus.h"
#include "internal/core/plugin_controller_interface.h"
#include "internal/modules/plugin_runtime/instance_table.h"
#include "internal/modules/plugin_runtime/plugin_events.h"
#include "internal/modules/plugin_runtime/plugin_instance.h"
#include "internal/modules/plugin_runtime/plugin_release.h"
#include "internal/modules/plugin_runtime/plugin_stop.h"
#include "internal/modules/plugin_runtime/plugin_versions.h"
#include "internal/modules/plugin_runtime/restart_scheduler.h"
#include "internal/modules/plugin_runtime/runtime_env.h"
#include "internal/modules/plugin_runtime/settings.h"
#include "internal/modules/plugin_runtime/supervision.h"

namespace belmoric::plugin_runtime {

// Launches plugin instances: resolves the version, prepares the instance's gRPC server, stdio
// session and standard-error pipe, enters the instance in the table, starts the process in its
// own process group and waits for the plugin to register. Each launch returns the identity of an
// instance that has registered. Holds no state of its own.
class PluginLauncher {
 public:
  // `controller` is what every launched plugin host service object reports to; it outlives them.
  PluginLauncher(RuntimeEnv& env, core::PluginControllerInterface& controller,
                 const RuntimeSettings& settings, const PluginVersions& versions,
                 InstanceTable& table, ProcessSupervision& supervision, PluginStopper& stopper,
                 PluginRelease& release, RestartScheduler& restarts, PluginEvents& events)
      : env_(env),
        controller_(controller),
        settings_(settings),
        versions_(versions),
        table_(table),
        supervision_(supervision),
        stopper_(stopper),
        release_(release),
        restarts_(restarts),
        events_(events) {}

  // Each launch runs as the start of its plugin's name (PluginStarts), which hands it
  // `cancelled`: once that closes, the launch gives up, and an instance it has entered in the
  // table is left to the stop that cancelled it.

  // The active (or newest) version of `name`, with the given restart policy.
  base::Result<std::string> startPlugin(const std::string& name, const std::string& policy,
                                        std::int64_t delay_seconds, const base::Signal& cancelled);
  // As startPlugin with the module's default restart policy, unless an instance of `name` is
  // listed already: then that one's identity.
  base::Result<std::string> startPluginUnlessRunning(const std::string& name,
                                                     const base::Signal& cancelled);
  // The given version (empty: as startPlugin), with the restart policy the request's metadata
  // names; a failure falls back to the previous version when `fallback`.
  base::Result<std::string> startPluginWithVersion(const std::string& name,
                                                   const std::string& version, bool fallback,
                                                   const core::Metadata& metadata,
                                                   const base::Signal& cancelled);

 private:
  struct Launch {
    std::string name;
    std::string identity;
    std::string otp;
    std::string path;
    std::string version;
    RestartPolicy policy;
    const base::Signal* cancelled;
  };

  base::Result<std::string> newIdentityPart(std::size_t length);
  base::Result<std::string> startPluginInternal(const std::string& name, const std::string& version,
                                                const std::string& entrypoint, RestartPolicy policy,
                                                const base::Signal& cancelled);
  // The version "previous.version" names, when it is one that can be looked for.
  base::Result<std::string> fallbackVersion(const std::string& name) const;
  base::Result<std::string> attemptFallbackStart(const std::string& name,
                                                 const std::string& previous,
                                                 const core::Metadata& metadata,
                                                 const base::Signal& cancelled);
  base::Result<std::string> launchCommonTail(Launch launch);
  base::Result<std::string> waitForPluginRegistration(const std::shared_ptr<PluginInstance>& inst,
                                                      const base::Signal& cancelled);

  RuntimeEnv& env_;
  core::PluginControllerInterface& controller_;
  const RuntimeSettings& settings_;
  const PluginVersions& versions_;
  InstanceTable& table_;
  ProcessSupervision& supervision_;
  PluginStopper& stopper_;
  PluginRelease& release_;
  RestartScheduler& restarts_;
  PluginEvents& events_;
};

// The error of a start asked for before the module has its RPC manager.
base::Error RpcManagerMissing();

}  // namespace belmoric::plugin_runtime
