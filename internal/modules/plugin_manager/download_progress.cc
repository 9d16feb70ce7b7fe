/*
 * Adds up the bytes of one download and logs the running sum when a chunk arrives at or after the
 * due time, so arriving data, not a timer, drives the reports.
 */
#include "internal/modules/plugin_manager/download_progress.h"

#include <utility>

namespace belmoric::plugin_manager {

DownloadProgress::DownloadProgress(logging::Logger logger, std::string plugin, std::string version,
                                   std::chrono::nanoseconds interval)
    : logger_(std::move(logger)),
      plugin_(std::move(plugin)),
      version_(std::move(version)),
      interval_(interval),
      clock_(base::Monotonic()),
      next_report_(clock_.After(interval_)) {}

void DownloadProgress::Received(std::size_t bytes) {
  received_bytes_ += static_cast<int64_t>(bytes);
  const base::MonoClock::time_point now = clock_.Now();
  if (now < next_report_) return;
  // Counted from now, not from the missed due time, so a long stall is followed by one report
  // instead of several in a row.
  next_report_ = now + interval_;
  if (total_bytes_ < 0) {
    logger_.Info("plugin package download progress", "plugin", plugin_, "version", version_,
                 "received_bytes", received_bytes_);
    return;
  }
  logger_.Info("plugin package download progress", "plugin", plugin_, "version", version_,
               "received_bytes", received_bytes_, "total_bytes", total_bytes_);
}

}  // namespace belmoric::plugin_manager
