#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/logging/logger.h"

namespace belmoric::plugin_runtime {

// Counts the streams a plugin's session refused because the plugin held as many open as it may,
// and says so in one WARN a minute at most: the first refusal at once, later ones with their
// count once a minute has passed since the WARN before. A count still unsaid when the session
// ends is said then.
//
// mu_ guards the count and the timer; the clock's Cancel is never called under it, as the timer
// takes it.
class StreamRefusalReport {
 public:
  static constexpr std::chrono::minutes kInterval{1};

  StreamRefusalReport(const logging::Logger& logger, std::string plugin_id, std::size_t limit);
  ~StreamRefusalReport();
  StreamRefusalReport(const StreamRefusalReport&) = delete;
  StreamRefusalReport& operator=(const StreamRefusalReport&) = delete;

  void refused() BELMORIC_EXCLUDES(mu_);

 private:
  void flush() BELMORIC_EXCLUDES(mu_);
  void reportLocked(base::MonoClock::time_point now) BELMORIC_REQUIRES(mu_);

  const logging::Logger& logger_;
  const std::string pluginId_;
  const std::size_t limit_;
  base::Mutex mu_;
  std::int64_t unsaid_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::optional<base::MonoClock::time_point> lastReport_ BELMORIC_GUARDED_BY(mu_);
  // The clock's timer that says the count at the end of the minute; 0: none.
  std::uint64_t timer_ BELMORIC_GUARDED_BY(mu_) = 0;
};

}  // namespace belmoric::plugin_runtime
