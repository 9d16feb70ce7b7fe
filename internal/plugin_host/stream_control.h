#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/core/exchanges.h"
#include "internal/core/message_bus.h"

namespace belmoric::plugin_host {

inline constexpr std::string_view kStreamControlExchange = core::kStreamControlExchange;
inline constexpr std::string_view kStreamMethodCreate = "create";
inline constexpr std::string_view kStreamMethodConnectParticipant = "connect_participant";
inline constexpr std::string_view kStreamMethodDelete = "delete";

// The outcome of one metadata-only request to the streams controller, sorted the way the plugin's
// stream calls read it: a refusal is the controller's own text in "__rpc_error"; a failure is any
// other failed request (no handler answered, time-out, socket failure).
struct StreamControlOutcome {
  std::optional<std::string> refusal;
  std::optional<base::Error> failure;
  core::RpcReply reply;

  // The reply metadata value of `key`, empty when absent.
  std::string Value(std::string_view key) const;
};

// Sends `method` to the streams controller on behalf of `caller`, with no payload.
StreamControlOutcome RequestStreamControl(core::MessageBus& bus, std::string_view method,
                                          const std::string& caller, const core::Metadata& metadata,
                                          std::chrono::nanoseconds timeout);

}  // namespace belmoric::plugin_host
