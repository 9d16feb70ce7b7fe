#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/message_bus.h"
#include "internal/module/controller.h"

namespace belmoric::agent {

// The first and the last step of the agent's start-up: announcing the version, and starting the
// modules followed by the call to the plugin manager to start the autostart plugins.
class startupOrchestrator {
 public:
  explicit startupOrchestrator(std::string version) : version_(std::move(version)) {}

  void Announce() const;

  // Fails only when the modules do not start; an unpublished readiness event is logged and the
  // agent runs on without its autostart plugins. Once `module_context` has ended (a stop signal
  // during start-up) no further module starts and nothing is published: the caller's shutdown
  // stops what did start, and the result is success.
  base::Result<> Start(const base::Context& module_context, module::Controller& controller,
                       core::MessageBus& bus) const;

 private:
  const std::string version_;
};

inline startupOrchestrator newStartupOrchestrator(std::string version) {
  return startupOrchestrator(std::move(version));
}

}  // namespace belmoric::agent
