#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"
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

  // The active (or newest) version of `name`, with the given restart policy.
  base::Result<std::string> startPlugin(const std::string& name, const std::string& policy,
                                        std::int64_t delay_seconds);
  // The given version (empty: as startPlugin), with the restart policy the request's metadata
  // names; a failure falls back to the previous version when `fallback`.
  base::Result<std::string> startPluginWithVersion(const std::string& name,
                                                   const std::string& version, bool fallback,
                                                   const core::Metadata& metadata);

 private:
  struct Launch {
    std::string name;
    std::string identity;
    std::string otp;
    std::string path;
    std::string version;
    RestartPolicy policy;
  };

  base::Result<std::string> newIdentityPart(std::size_t length);
  base::Result<std::string> startPluginInternal(const std::string& name, const std::string& version,
                                                const std::string& entrypoint,
                                                RestartPolicy policy);
  base::Result<std::string> attemptFallbackStart(const std::string& name,
                                                 const core::Metadata& metadata);
  base::Result<std::string> launchCommonTail(Launch launch);
  base::Result<std::string> waitForPluginRegistration(const std::shared_ptr<PluginInstance>& inst);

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
