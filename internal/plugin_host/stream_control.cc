#include "internal/plugin_host/stream_control.h"

#include "internal/bus/v1/envelope/envelope.h"

namespace belmoric::plugin_host {

std::string StreamControlOutcome::Value(std::string_view key) const {
  auto found = reply.metadata.find(std::string(key));
  return found == reply.metadata.end() ? std::string() : found->second;
}

StreamControlOutcome RequestStreamControl(core::MessageBus& bus, std::string_view method,
                                          const std::string& caller, const core::Metadata& metadata,
                                          std::chrono::nanoseconds timeout) {
  StreamControlOutcome outcome;
  outcome.reply = bus.Request(std::string(kStreamControlExchange), std::string(method), caller,
                              metadata, "", timeout);
  // The refusal is looked for first: the bus reports it as a failed request that carries the
  // controller's reply metadata.
  if (std::string refusal = outcome.Value(bus::v1::kRpcErrorKey); !refusal.empty()) {
    outcome.refusal = std::move(refusal);
  } else if (!outcome.reply.ok()) {
    outcome.failure = *outcome.reply.error;
  }
  return outcome;
}

}  // namespace belmoric::plugin_host
