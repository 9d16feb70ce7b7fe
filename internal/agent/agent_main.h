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

// The `serve` command: installs the start-up logger and runs the agent until it has shut down.
// An empty path means the default main configuration file, which may be missing; a path given
// must name an existing file.
base::Result<> StartAgent(const std::string& config_path, const std::string& version);

// The whole life of the service on the calling task: start-up, the wait for the first stop cause
// and the shutdown. Returns success after a completed shutdown, an error when start-up fails.
base::Result<> runAgentMain(const std::string& config_path, const std::string& version,
                            const AgentRunOptions& options = {});

// True for a version the build left at its placeholder: empty, blank or "0.0.0".
bool IsPlaceholderAgentVersion(std::string_view version);

}  // namespace belmoric::agent
