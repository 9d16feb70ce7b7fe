#pragma once

#include <string_view>

namespace belmoric::core {

// The exchanges that the agent and its built-in modules serve, publish on or listen to. A name
// mistyped at one end loses its messages silently, so every user takes it from here.
inline constexpr std::string_view kActionsExchange = "actions.v1.core";
inline constexpr std::string_view kAgentControlExchange = "agent.v1.control";
// The plugin runtime's health snapshots, for plugins to read.
inline constexpr std::string_view kAgentHealthExchange = "agent-health.v1.event";
inline constexpr std::string_view kAgentInternalExchange = "agent.v1.internal";
inline constexpr std::string_view kAgentLogsExchange = "agent.v1.logs";
// Served by the "api-gateway" plugin towards the management backend.
inline constexpr std::string_view kApiRpcExchange = "api.v1.rpc";
// Commands for plugins started on demand; the topic is the action, "_" and the plugin name.
inline constexpr std::string_view kApiOnDemandExchange = "api.v1.ondemand";
inline constexpr std::string_view kConfigServiceExchange = "config.v1.service";
// The configuration sync of the agent's modules and of plugins built on the SDK: the pushes of a
// configuration type's documents, and their owners' acknowledgements.
inline constexpr std::string_view kConfigSyncExchange = "config.v1.sync";
inline constexpr std::string_view kConfigAckExchange = "config.v1.ack";
inline constexpr std::string_view kDatabaseConfigExchange = "database.v1.config";
// The "database" plugin's key-value store.
inline constexpr std::string_view kDatabaseKvExchange = "database.v1.kv";
inline constexpr std::string_view kPluginControlExchange = "plugin.v1.control";
inline constexpr std::string_view kPluginEventExchange = "plugin.v1.event";
// Operator commands for parked plugin lifecycle changes, published by the "api-gateway" plugin.
inline constexpr std::string_view kPluginLifecycleCommandExchange = "plugin.lifecycle.v1.command";
// The scheduler's "schedule.fired" events.
inline constexpr std::string_view kSchedulerEventExchange = "scheduler.v1.event";
inline constexpr std::string_view kSignalEventExchange = "signal.v1.events";
inline constexpr std::string_view kStreamControlExchange = "stream.v1.control";
inline constexpr std::string_view kStreamEventExchange = "stream.v1.event";

// How an exchange of the agent is used: publish/subscribe or request/reply.
enum class ExchangeUse { kPublishSubscribe, kRequestReply };

struct AgentExchange {
  std::string_view name;
  ExchangeUse use;
};

// The exchanges above as the bus holds them from its start, whether anyone uses them yet or not:
// a plugin that comes first cannot give one of them another pattern, and one whose users all go
// keeps it.
inline constexpr AgentExchange kAgentExchanges[] = {
    {kActionsExchange, ExchangeUse::kRequestReply},
    {kAgentControlExchange, ExchangeUse::kRequestReply},
    {kAgentHealthExchange, ExchangeUse::kPublishSubscribe},
    {kAgentInternalExchange, ExchangeUse::kPublishSubscribe},
    {kAgentLogsExchange, ExchangeUse::kRequestReply},
    {kApiRpcExchange, ExchangeUse::kRequestReply},
    {kApiOnDemandExchange, ExchangeUse::kPublishSubscribe},
    {kConfigServiceExchange, ExchangeUse::kRequestReply},
    {kConfigSyncExchange, ExchangeUse::kPublishSubscribe},
    {kConfigAckExchange, ExchangeUse::kPublishSubscribe},
    {kDatabaseConfigExchange, ExchangeUse::kRequestReply},
    {kDatabaseKvExchange, ExchangeUse::kRequestReply},
    {kPluginControlExchange, ExchangeUse::kRequestReply},
    {kPluginEventExchange, ExchangeUse::kPublishSubscribe},
    {kPluginLifecycleCommandExchange, ExchangeUse::kPublishSubscribe},
    {kSchedulerEventExchange, ExchangeUse::kPublishSubscribe},
    {kSignalEventExchange, ExchangeUse::kPublishSubscribe},
    {kStreamControlExchange, ExchangeUse::kRequestReply},
    {kStreamEventExchange, ExchangeUse::kPublishSubscribe},
};

// The streams controller's module name: the source of every event it publishes, which is how a
// participant tells the controller's word from anybody else's.
inline constexpr std::string_view kStreamsControllerName = "agent-core:streams-controller";

}  // namespace belmoric::core
