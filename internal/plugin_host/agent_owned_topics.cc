#include "internal/plugin_host/agent_owned_topics.h"

#include <array>

#include "internal/core/exchanges.h"

namespace belmoric::plugin_host {
namespace {

// The lifecycle topics of the plugin event exchange, each followed by an instance identity (a
// plugin name for "workload.idle."), and the agent's two calls to start its plugins: the plugin
// manager answers "autostart.begin" with a full autostart and "autostart.changed" with a reconcile
// pass, and either starts again a plugin that an operator stopped. Subscribers match byte
// prefixes, so a topic is the agent's when it begins with one of these.
constexpr std::array<std::string_view, 17> kLifecyclePrefixes = {
    "autostart.begin",
    "autostart.changed",
    "ready.",
    "startfailed.",
    "heartbeat.",
    "starting.",
    "stopping.",
    "stopped.",
    "error.processstart.",
    "error.restart-failed.",
    "error.registertimeout.",
    "restart.scheduled.",
    "restart.cancelled.",
    "restart.failed.",
    "restarted.",
    "oversized-message.",
    "workload.idle.",
};

}  // namespace

bool AgentOwnsTopic(std::string_view exchange, std::string_view topic) {
  if (exchange == core::kAgentInternalExchange || exchange == core::kStreamEventExchange) {
    return true;
  }
  if (exchange != core::kPluginEventExchange) return false;
  for (std::string_view prefix : kLifecyclePrefixes) {
    if (topic.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace belmoric::plugin_host
