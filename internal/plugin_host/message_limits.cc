/*
 * Measures a message against the one ceiling and gives back the status to refuse it with, or
 * nothing; the two directions differ only in wording.
 */
#include "internal/plugin_host/message_limits.h"

#include <fmt/format.h>

namespace belmoric::plugin_host {

std::optional<grpc::Status> InboundSizeRefusal(std::size_t observed) {
  // The ceiling itself is allowed: 4194304 bytes pass, while 4194305 are refused with "(4194305
  // vs. 4194304)".
  if (observed <= static_cast<std::size_t>(kPluginMessageLimitBytes)) return std::nullopt;
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("grpc: received message larger than max ({} vs. {})", observed,
                                  kPluginMessageLimitBytes));
}

std::optional<grpc::Status> OutboundSizeRefusal(std::size_t observed) {
  if (observed <= static_cast<std::size_t>(kPluginMessageLimitBytes)) return std::nullopt;
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("grpc: trying to send message larger than max ({} vs. {})",
                                  observed, kPluginMessageLimitBytes));
}

}  // namespace belmoric::plugin_host
