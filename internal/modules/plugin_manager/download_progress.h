#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/mono_clock.h"
#include "internal/logging/logger.h"

namespace belmoric::plugin_manager {

inline constexpr std::chrono::seconds kDownloadProgressInterval{5};

// Tells the operator how far one download attempt of a package has come: INFO "plugin package
// download progress" with the bytes received and, when the answer announced it, the total. The
// first report comes once an interval has passed, the next one an interval later at the
// earliest, so a package that arrives within an interval is never reported. Called on the
// transfer's own thread only.
class DownloadProgress {
 public:
  DownloadProgress(logging::Logger logger, std::string plugin, std::string version,
                   std::chrono::nanoseconds interval = kDownloadProgressInterval);

  void Announced(int64_t total_bytes) { total_bytes_ = total_bytes; }
  void Received(std::size_t bytes);

 private:
  const logging::Logger logger_;
  const std::string plugin_;
  const std::string version_;
  const std::chrono::nanoseconds interval_;
  base::MonoClock& clock_;
  base::MonoClock::time_point next_report_;
  int64_t received_bytes_ = 0;
  int64_t total_bytes_ = -1;  // -1: not announced
};

}  // namespace belmoric::plugin_manager
