#pragma once

#include <string_view>

namespace belmoric::plugin_host {

// Whether a topic of an exchange is the agent's own to publish, so that a plugin's Publish there
// would speak for the agent: a shutdown request, a stream deletion or ping in another's name, a
// lifecycle event of another plugin instance. Plugins announce their own readiness, start
// failures and heartbeats through the service's lifecycle calls, never by publishing them.
bool AgentOwnsTopic(std::string_view exchange, std::string_view topic);

}  // namespace belmoric::plugin_host
