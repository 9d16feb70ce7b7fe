/*
 * Creates the v1 bus and returns it as the core interface, with or without the agent's exchanges.
 */
#include "internal/bus/bus.h"

#include "internal/bus/v1/bus_v1.h"

namespace belmoric::bus {

base::Result<std::unique_ptr<core::MessageBus>> NewBus(const core::AgentConfigInterface* config) {
  auto bus = v1::NewBus(config);
  if (!bus) return base::Fail(bus.error());
  return std::unique_ptr<core::MessageBus>(std::move(*bus));
}

base::Result<std::unique_ptr<core::MessageBus>> NewAgentBus(
    const core::AgentConfigInterface* config) {
  auto bus = v1::NewBus(config);
  if (!bus) return base::Fail(bus.error());
  // Declared before the bus is handed out: on failure the caller gets the error and no
  // half-prepared bus.
  if (auto declared = v1::DeclareAgentExchanges(**bus); !declared) {
    return base::Fail(declared.error());
  }
  return std::unique_ptr<core::MessageBus>(std::move(*bus));
}

}  // namespace belmoric::bus
