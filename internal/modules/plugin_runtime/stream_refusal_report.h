#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/logging/logger.h"

namespace belmoric::plugin_runtime {

// Counts the streams a plugin's session refused at one limit, and says so in one WARN a minute at
// most, naming the limit's setting and its value: the first refusal at once, later ones with their
// count once a minute has passed since the WARN before. A count still unsaid when the session
// ends is said then.
//
// mu_ guards the count and the timer; the clock's Cancel is never called under it, as the timer
// takes it.
class StreamRefusalReport {
 public:
  static constexpr std::chrono::minutes kInterval{1};

  // `reason` says what the limit bounds.
  StreamRefusalReport(const logging::Logger& logger, std::string plugin_id,
                      std::string_view limit_setting, std::size_t limit, std::string_view reason);
  ~StreamRefusalReport();
  StreamRefusalReport(const StreamRefusalReport&) = delete;
  StreamRefusalReport& operator=(const StreamRefusalReport&) = delete;

  void refused() BELMORIC_EXCLUDES(mu_);

 private:
  void flush() BELMORIC_EXCLUDES(mu_);
  void reportLocked(base::MonoClock::time_point now) BELMORIC_REQUIRES(mu_);

  const logging::Logger& logger_;
  const std::string pluginId_;
  const std::string limitSetting_;
  const std::size_t limit_;
  const std::string reason_;
  base::Mutex mu_;
  std::int64_t unsaid_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::optional<base::MonoClock::time_point> lastReport_ BELMORIC_GUARDED_BY(mu_);
  // The clock's timer that says the count at the end of the minute; 0: none.
  std::uint64_t timer_ BELMORIC_GUARDED_BY(mu_) = 0;
};

}  // namespace belmoric::plugin_runtime
