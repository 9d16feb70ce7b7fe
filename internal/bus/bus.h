#pragma once

#include <memory>

#include "internal/base/result.h"
#include "internal/core/agent_config_interface.h"
#include "internal/core/message_bus.h"

namespace belmoric::bus {

// The agent's message bus, as the agent core creates it.
base::Result<std::unique_ptr<core::MessageBus>> NewBus(const core::AgentConfigInterface* config);

}  // namespace belmoric::bus
