#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/logging/logger.h"

namespace belmoric::grpc_server {

// The operator's record of one plugin's calls refused at a limit. A plugin that hits a limit
// usually hits it again at once, thousands of times when it floods, so the first refusal at each
// limit writes a WARN and later ones at most one per `interval`, each telling how many were
// refused since the one before.
class LimitRefusals {
 public:
  explicit LimitRefusals(logging::Logger logger,
                         std::chrono::nanoseconds interval = std::chrono::minutes(1))
      : logger_(std::move(logger)), interval_(interval) {}

  // `limit` is the setting that was reached, `value` its value.
  void Refused(std::string_view plugin_name, std::string_view limit, std::uint64_t value);

 private:
  struct Refusals {
    base::MonoClock::time_point written;
    std::uint64_t unwritten = 0;
  };

  const logging::Logger logger_;
  const std::chrono::nanoseconds interval_;
  base::Mutex mu_;
  std::map<std::string, Refusals, std::less<>> by_limit_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::grpc_server
