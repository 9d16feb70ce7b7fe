#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/logging/logger.h"

namespace belmoric::plugin_manager {

// Runs `operation` up to `attempts` times, pausing `base_delay` after the first failure and
// twice the previous pause after each further one, on the process's monotonic clock. The last
// failure is returned as "<name> failed after <attempts> attempts: <error>". Once `ctx` has
// ended nothing more is tried and no pause is waited out: the result is then "<name> stopped
// after <n> of <attempts> attempts: <error>", which is also `ctx`'s error.
base::Result<> retryWithBackoff(int attempts, std::chrono::nanoseconds base_delay,
                                const std::function<base::Result<>()>& operation,
                                const logging::Logger& logger, std::string_view name,
                                const base::Context& ctx = base::Context::Background());

}  // namespace belmoric::plugin_manager
