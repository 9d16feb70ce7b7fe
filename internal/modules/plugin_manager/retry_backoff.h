#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "internal/base/result.h"
#include "internal/logging/logger.h"

namespace belmoric::plugin_manager {

// Runs `operation` up to `attempts` times, pausing `base_delay` after the first failure and
// twice the previous pause after each further one, on the process's monotonic clock. The last
// failure is returned as "<name> failed after <attempts> attempts: <error>".
base::Result<> retryWithBackoff(int attempts, std::chrono::nanoseconds base_delay,
                                const std::function<base::Result<>()>& operation,
                                const logging::Logger& logger, std::string_view name);

}  // namespace belmoric::plugin_manager
