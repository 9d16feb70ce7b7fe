#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace belmoric::plugin_host {

// The ceiling on every message between the agent and a plugin, in each direction.
inline constexpr std::int64_t kPluginMessageLimitBytes = 4194304;

// What the transport itself lets through. It sits above the ceiling so that an RPC stream message
// over the ceiling still arrives and can be measured and answered by the service; everything up
// to this size is checked against the ceiling by the service.
inline constexpr std::int64_t kTransportReceiveLimitBytes = 16 * kPluginMessageLimitBytes;

// RESOURCE_EXHAUSTED with the transport's wording, for an incoming message of `observed` bytes;
// nothing when it is within the ceiling.
std::optional<grpc::Status> InboundSizeRefusal(std::size_t observed);

// The same for a message the agent is about to send.
std::optional<grpc::Status> OutboundSizeRefusal(std::size_t observed);

}  // namespace belmoric::plugin_host
