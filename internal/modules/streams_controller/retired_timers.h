#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/timer.h"
#include "internal/logging/logger.h"
#include "internal/modules/streams_controller/streams_controller.h"

namespace belmoric::streams_controller {

// Declared before the lock it goes with, so that it is destroyed after the lock is released: a
// creation timer's callback takes the same lock, and stopping a timer waits for a running
// callback.
class StreamsController::State::RetiredTimers {
 public:
  explicit RetiredTimers(const logging::Logger& logger) : logger_(logger) {}
  ~RetiredTimers() {
    for (auto& [stream_id, timer] : timers_) {
      if (timer.Stop()) {
        logger_.Trace("cancelled creation timer", "stream_id", stream_id);
      } else {
        logger_.Trace("creation timer already fired or stopped", "stream_id", stream_id);
      }
    }
  }
  RetiredTimers(const RetiredTimers&) = delete;
  RetiredTimers& operator=(const RetiredTimers&) = delete;

  // Takes the stream's creation timer, if it is armed.
  void Retire(StreamContext& stream) {
    if (!stream.CreationTimer) return;
    timers_.emplace_back(stream.StreamID, std::move(*stream.CreationTimer));
    stream.CreationTimer.reset();
  }

 private:
  const logging::Logger& logger_;
  std::vector<std::pair<std::string, base::Timer>> timers_;
};

}  // namespace belmoric::streams_controller
