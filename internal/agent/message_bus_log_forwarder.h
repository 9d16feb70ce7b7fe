#pragma once

#include <memory>
#include <string_view>

#include "internal/core/message_bus.h"
#include "internal/logging/log_forwarder.h"

namespace belmoric::agent {

// Hands log batches to the log collector that a plugin serves on "agent.v1.logs".
class messageBusLogForwarder final : public logging::LogForwarder {
 public:
  explicit messageBusLogForwarder(std::shared_ptr<core::MessageBus> bus) : bus_(std::move(bus)) {}

  // One request per batch, waiting at most one second; the reply is not looked at.
  base::Result<> ForwardLogBatch(std::string_view batch) override;

 private:
  const std::shared_ptr<core::MessageBus> bus_;
};

}  // namespace belmoric::agent
