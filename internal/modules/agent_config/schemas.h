#pragma once

#include <string>

// The JSON Schemas (draft 2020-12) of the agent's four configuration types, as declared to the
// configuration store. Each call returns a fresh copy. They describe more than the handlers
// enforce: the backend validates against them, the agent only checks what its handlers check.
namespace belmoric::agent_config {

std::string PluginsSchema();
std::string RuntimeSchema();
std::string PowerEventsSchema();
std::string LifecycleSchema();

}  // namespace belmoric::agent_config
