#pragma once

#include <string_view>

#include "internal/module/listener_module.h"

namespace belmoric::agent_config {

inline constexpr std::string_view kModuleName = "agent-core:agent-config";

// Takes in the ready events of the "database" plugin, on which the agent's own configuration types
// are to be synchronised. The synchronisation is not part of this module yet: for now it only
// receives the events.
class AgentConfigModule final : public module::ListenerModule {
 public:
  AgentConfigModule();
};

}  // namespace belmoric::agent_config
