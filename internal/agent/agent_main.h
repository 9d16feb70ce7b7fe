#pragma once

#include <string>

#include "internal/agent/plugin_monitoring.h"
#include "internal/agent/uninstall.h"
#include "internal/base/result.h"
#include "internal/module/registry.h"

namespace belmoric::agent {

// What a run of the agent takes from its surroundings besides its settings; the defaults are
// those of the service.
struct AgentRunOptions {
  const module::Registry* registry = &module::DefaultRegistry();
  PluginMonitoringTimings plugin_monitoring;
  UninstallOptions uninstall = defaultUninstallOptions();
};

// How a completed run of the agent ended.
enum class AgentEnd {
  kStopped,
  // A delete or archive request, after which the removal of the package was scheduled.
  kRemovalScheduled,
};

// The exit status of the service after it scheduled its own removal. The unit restarts the agent
// after every other end that the service manager did not order; this one it must not restart in
// the minute before the removal runs (RestartPreventExitStatus), nor count as a failure.
inline constexpr int kExitRemovalScheduled = 3;

// The `serve` command: installs the start-up logger and runs the agent until it has shut down.
// An empty path means the default main configuration file, which may be missing; a path given
// must name an existing file. Returns the exit status of a completed run: 0, or
// kExitRemovalScheduled.
base::Result<int> StartAgent(const std::string& config_path, const std::string& version);

// The whole life of the service on the calling task: start-up, the wait for the first stop cause
// and the shutdown. Returns how a completed shutdown came about, an error when start-up fails.
base::Result<AgentEnd> runAgentMain(const std::string& config_path, const std::string& version,
                                    const AgentRunOptions& options = {});

// True for a version the build left at its placeholder: empty, blank or "0.0.0".
bool IsPlaceholderAgentVersion(std::string_view version);

}  // namespace belmoric::agent
