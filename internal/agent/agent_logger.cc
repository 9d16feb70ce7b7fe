/*
 * Hands out one process-wide logger, built thread-safely on the first call.
 */
#include "internal/agent/agent_logger.h"

namespace belmoric::agent {

const logging::Logger& agentLogger() {
  static const logging::Logger logger = logging::NewModuleLogger("agent-core");
  return logger;
}

}  // namespace belmoric::agent
