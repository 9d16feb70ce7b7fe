#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::logging {

// Carries one JSON log batch from the logging chain to the log collector. Batches are handed
// over from several threads at once.
class LogForwarder {
 public:
  virtual ~LogForwarder() = default;
  virtual base::Result<> ForwardLogBatch(std::string_view batch) = 0;
};

// The place the forwarder goes once there is one: created empty before logging is configured,
// filled when the bus exists, read each time a batch is sent.
class LogForwarderSlot {
 public:
  void Set(std::shared_ptr<LogForwarder> forwarder) {
    forwarder_.store(std::move(forwarder), std::memory_order_release);
  }
  std::shared_ptr<LogForwarder> Get() const { return forwarder_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::shared_ptr<LogForwarder>> forwarder_;
};

}  // namespace belmoric::logging
