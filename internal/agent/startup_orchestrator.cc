/*
 * Logs the agent's version, starts the modules and then publishes the event that asks for the
 * plugin autostart. A cancelled context outranks the result of the module start, and a failed
 * publish does not fail the start-up.
 */
#include "internal/agent/startup_orchestrator.h"

#include "internal/agent/agent_logger.h"
#include "internal/core/exchanges.h"

namespace belmoric::agent {

void startupOrchestrator::Announce() const {
  logging::LogAgentStarting(agentLogger(), version_);
}

base::Result<> startupOrchestrator::Start(const base::Context& module_context,
                                          module::Controller& controller,
                                          core::MessageBus& bus) const {
  const logging::Logger& log = agentLogger();
  auto started = controller.StartModules(module_context);
  // Tested before the start result: a start cut short by cancellation may also come back as an
  // error, and the caller must see success in that case.
  if (module_context.IsDone()) {
    log.Info("module start-up cancelled, plugin autostart skipped");
    return {};
  }
  if (!started) {
    log.Error("failed during module startup sequence", "error", started.error());
    return base::Fail(base::Wrap(started.error(), "failed during module startup sequence"));
  }
  log.Debug("all modules started, triggering plugin autostart sequence");
  if (auto published = bus.Publish(std::string(core::kPluginEventExchange), "autostart.begin",
                                   "core", {}, "all_modules_ready");
      !published) {
    // Logged and not returned, because the modules are already running at this point and the agent
    // can go on without the event.
    log.Error("failed to publish autostart event", "error", published.error());
  } else {
    log.Debug("published autostart.begin event - plugin_manager should start autostart sequence");
  }
  return {};
}

}  // namespace belmoric::agent
