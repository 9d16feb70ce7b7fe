#include "internal/modules/plugin_runtime/stream_refusal_report.h"

#include <utility>

namespace belmoric::plugin_runtime {

StreamRefusalReport::StreamRefusalReport(const logging::Logger& logger, std::string plugin_id,
                                         std::string_view limit_setting, std::size_t limit,
                                         std::string_view reason)
    : logger_(logger),
      pluginId_(std::move(plugin_id)),
      limitSetting_(limit_setting),
      limit_(limit),
      reason_(reason) {}

StreamRefusalReport::~StreamRefusalReport() {
  std::uint64_t timer = 0;
  {
    base::MutexLock lock(mu_);
    timer = std::exchange(timer_, 0);
  }
  if (timer != 0) base::Monotonic().Cancel(timer);
  base::MutexLock lock(mu_);
  if (unsaid_ > 0) reportLocked(base::Monotonic().Now());
}

void StreamRefusalReport::refused() {
  base::MutexLock lock(mu_);
  ++unsaid_;
  const auto now = base::Monotonic().Now();
  if (!lastReport_ || now - *lastReport_ >= kInterval) {
    reportLocked(now);
    return;
  }
  if (timer_ == 0) {
    timer_ = base::Monotonic().ScheduleAt(*lastReport_ + kInterval, [this] { flush(); });
  }
}

void StreamRefusalReport::flush() {
  base::MutexLock lock(mu_);
  // Zero when the destructor has taken the timer over: it says the count itself.
  if (timer_ == 0) return;
  timer_ = 0;
  if (unsaid_ > 0) reportLocked(base::Monotonic().Now());
}

void StreamRefusalReport::reportLocked(base::MonoClock::time_point now) {
  logger_.Warn("plugin streams refused", "reason", reason_, "action",
               "close the plugin's idle streams or open fewer at once", "plugin_id", pluginId_,
               "refused", unsaid_, "limit", limitSetting_, "limit_value",
               static_cast<std::int64_t>(limit_));
  unsaid_ = 0;
  lastReport_ = now;
}

}  // namespace belmoric::plugin_runtime
