#pragma once

#include <string_view>

#include "internal/agent/stop_sources.h"
#include "internal/bus/socket/socket.h"
#include "internal/core/exchanges.h"

namespace belmoric::agent {

// The exchange and topic on which parts of the agent ask it to stop.
inline constexpr std::string_view kInternalExchange = core::kAgentInternalExchange;
inline constexpr std::string_view kShutdownTopic = "shutdown";

// Waits on `subscriber` (no receive deadline) for one shutdown message, logs who asked, hands the
// request to the main task through `requests` and ends; ends as well when the socket is closed.
void runInternalShutdownListener(bus::socket::Socket& subscriber, ShutdownRequestQueue& requests);

// Who a shutdown frame says asked for it: "unknown" unless the frame holds a decodable envelope,
// then its source, with " (triggered by: <who>)" when the metadata names the trigger.
std::string shutdownRequester(const bus::socket::Message& frame);

}  // namespace belmoric::agent
