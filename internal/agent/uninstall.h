#pragma once

#include <chrono>
#include <string>

#include "internal/base/result.h"

namespace belmoric::agent {

// How the host is asked to remove the agent's package.
struct UninstallOptions {
  // Where the package manager and the schedulers are looked up (a PATH value).
  std::string search_path;
  // The longest the scheduling command may run before it is killed.
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(30);
};

// The agent's own search path and the standard time-out.
UninstallOptions defaultUninstallOptions();

// Asks the host to remove the agent's package one minute from now, independently of the agent:
// through a transient timer unit of the service manager when `systemd-run` is available, whose job
// starts the agent's unit again when the removal fails, else through a one-time `at` job. Returns
// once the scheduling command has finished.
base::Result<> ScheduleUninstall(const UninstallOptions& options = defaultUninstallOptions());

base::Result<> scheduleLinuxUninstall(const UninstallOptions& options);

}  // namespace belmoric::agent
