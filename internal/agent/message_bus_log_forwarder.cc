/*
 * Forwards a log batch unchanged as the payload of one bus request and hands the request's error,
 * if there is one, back to the caller.
 */
#include "internal/agent/message_bus_log_forwarder.h"

#include <chrono>
#include <string>

#include "internal/core/exchanges.h"

namespace belmoric::agent {

base::Result<> messageBusLogForwarder::ForwardLogBatch(std::string_view batch) {
  core::RpcReply reply = bus_->Request(std::string(core::kAgentLogsExchange), "forward", "agent",
                                       {}, std::string(batch), std::chrono::seconds(1));
  if (reply.error) return base::Fail(*reply.error);
  return {};
}

}  // namespace belmoric::agent
