#pragma once

#include "internal/logging/logger.h"

namespace belmoric::agent {

// The logger of the agent's start-up and shutdown ("agent-core").
const logging::Logger& agentLogger();

}  // namespace belmoric::agent
