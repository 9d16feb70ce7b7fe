#pragma once

#include <chrono>

#include "internal/base/clock.h"

namespace belmoric::power_events_controller {

// The controller's intervals and time-outs. Production keeps the defaults; tests give their own
// wall clock.
struct PowerEventsOptions {
  // Decides resume detection and stamps notices; monotonic time carries every wait.
  const base::Clock* wall_clock = &base::SystemClock();
  std::chrono::nanoseconds check_interval = std::chrono::seconds(60);
  // A wall-clock gap of at least this between ticks is a missed resume, unless one was handled
  // within it.
  std::chrono::nanoseconds resume_threshold = std::chrono::seconds(300);
  std::chrono::nanoseconds status_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds expected_transition_timeout = std::chrono::milliseconds(250);
  std::chrono::nanoseconds stop_request_timeout = std::chrono::seconds(1);
  std::chrono::nanoseconds gateway_probe_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds gateway_probe_timeout = std::chrono::milliseconds(500);
  std::chrono::nanoseconds gateway_deadline = std::chrono::seconds(60);
  std::chrono::nanoseconds pre_transition_timeout = std::chrono::seconds(1);
  int notify_attempts = 5;
  std::chrono::nanoseconds notify_attempt_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds first_retry_pause = std::chrono::seconds(2);
  std::chrono::nanoseconds max_retry_pause = std::chrono::seconds(30);
};

}  // namespace belmoric::power_events_controller
