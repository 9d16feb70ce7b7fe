#pragma once

#include <functional>
#include <string>
#include <vector>

namespace belmoric::agent {

// One named step of the shutdown. Phases report no errors: whatever fails inside one is logged
// where it fails.
struct ShutdownPhase {
  std::string name;
  std::function<void()> action;
};

// What the four phases do, handed in by the main routine.
struct ShutdownActions {
  // Cancels the context the modules were started with.
  std::function<void()> cancel_module_context;
  // Stops the modules in their stop order.
  std::function<void()> stop_modules;
  // Switches log forwarding off for good.
  std::function<void()> flush_log_forwarding;
  // Waits for the plugin instances to be gone; run only after a delete or archive request.
  std::function<void()> monitor_plugins;
};

// "cancel-context", "stop-modules", "flush-log-forwarding" and "plugin-monitoring", in this
// order. The last one does nothing unless `delete_or_archive` is set.
std::vector<ShutdownPhase> buildShutdownPhases(ShutdownActions actions, bool delete_or_archive);

// Runs every phase in order, each to completion, on the calling task.
void runShutdownSequence(const std::vector<ShutdownPhase>& phases);

}  // namespace belmoric::agent
