#pragma once

#include <chrono>

#include "internal/core/message_bus.h"

namespace belmoric::agent {

// The waits of the plugin-monitoring phase.
struct PluginMonitoringTimings {
  // From the start of the phase; tested before each status request.
  std::chrono::nanoseconds overall = std::chrono::seconds(60);
  // Between a negative answer and the next request.
  std::chrono::nanoseconds check_interval = std::chrono::seconds(5);
  // Of each status request.
  std::chrono::nanoseconds request_timeout = std::chrono::milliseconds(4500);
};

// Asks the plugin runtime, until it reports that no plugin instance is left or the overall wait
// has passed, whether its plugins have stopped. A failed or unreadable answer ends the wait at
// once, with the same warning as the time-out. Never fails the shutdown.
void handlePluginMonitoringDuringShutdown(core::MessageBus& bus,
                                          const PluginMonitoringTimings& timings = {});

}  // namespace belmoric::agent
