#pragma once

#include <memory>

#include "internal/base/result.h"
#include "internal/core/agent_config_interface.h"
#include "internal/core/message_bus.h"

namespace belmoric::bus {

// A message bus with no exchange yet.
base::Result<std::unique_ptr<core::MessageBus>> NewBus(const core::AgentConfigInterface* config);

// The agent's message bus, as the agent core creates it: its own exchanges are there from the
// start with their patterns, so that no plugin that comes first can give one another.
base::Result<std::unique_ptr<core::MessageBus>> NewAgentBus(
    const core::AgentConfigInterface* config);

}  // namespace belmoric::bus
