/*
 * Builds the shutdown as a list of named actions and runs it front to back on the caller's thread,
 * logging each name before its action starts.
 */
#include "internal/agent/shutdown_sequence.h"

#include <utility>

#include "internal/agent/agent_logger.h"

namespace belmoric::agent {

std::vector<ShutdownPhase> buildShutdownPhases(ShutdownActions actions, bool delete_or_archive) {
  // A lambda that does nothing, not an empty std::function, which would throw
  // std::bad_function_call when run. The phase therefore stays in the list and in the log even
  // when there is nothing to monitor.
  std::function<void()> monitoring = [] {};
  if (delete_or_archive) monitoring = std::move(actions.monitor_plugins);
  std::vector<ShutdownPhase> phases;
  phases.push_back({"cancel-context", std::move(actions.cancel_module_context)});
  phases.push_back({"stop-modules", std::move(actions.stop_modules)});
  phases.push_back({"flush-log-forwarding", std::move(actions.flush_log_forwarding)});
  phases.push_back({"plugin-monitoring", std::move(monitoring)});
  return phases;
}

void runShutdownSequence(const std::vector<ShutdownPhase>& phases) {
  for (const ShutdownPhase& phase : phases) {
    agentLogger().Debug("shutdown phase", "phase", phase.name);
    phase.action();
  }
}

}  // namespace belmoric::agent
