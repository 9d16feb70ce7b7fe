/*
 * Tries the output first for each record and hands the record to the fallback when the output
 * refuses it. WriteRecord makes that attempt outside the lock; unless all is well it then takes
 * mu_ and lets FailedLocked or SucceededLocked change the state. falling_back_ holds the state,
 * and the atomic hint copies it for the check made before locking.
 */
#include "internal/logging/fallback_writer.h"

#include <fmt/format.h>

#include <utility>

namespace belmoric::logging {

FallbackWriter::FallbackWriter(std::shared_ptr<Writer> output, std::string name,
                               std::shared_ptr<Writer> fallback,
                               std::optional<Level> shown_on_fallback, RecordLimit notices,
                               const base::MonoClock& clock)
    : output_(std::move(output)),
      name_(std::move(name)),
      fallback_(std::move(fallback)),
      shown_on_fallback_(shown_on_fallback),
      notices_(notices, clock) {}

// Bytes without a level count as INFO, so a shown_on_fallback of INFO or lower keeps them off the
// fallback.
base::Result<> FallbackWriter::Write(std::string_view bytes) {
  return WriteRecord(bytes, kLevelInfo, 0);
}

base::Result<> FallbackWriter::WriteRecord(std::string_view bytes, Level level,
                                           std::size_t time_size) {
  auto written = output_->WriteRecord(bytes, level, time_size);
  if (written && !falling_back_hint_.load(std::memory_order_acquire)) return written;
  base::MutexLock lock(mu_);
  if (!written) return FailedLocked(written.error(), bytes, level, time_size);
  SucceededLocked();
  return written;
}

base::Result<> FallbackWriter::FailedLocked(const base::Error& error, std::string_view bytes,
                                            Level level, std::size_t time_size) {
  if (!falling_back_) {
    // Said with the first record lost to the output, which follows it on `fallback`; nothing is
    // left to tell about a fallback that cannot be written either.
    const std::optional<std::uint64_t> unreported = notices_.Admit("failure");
    failure_reported_ = unreported.has_value();
    if (unreported) {
      const std::string count =
          *unreported == 0
              ? std::string()
              : fmt::format(" ({} failures since the last report were not reported)", *unreported);
      (void)fallback_->WriteRecord(
          fmt::format("log output {} cannot be written ({}); its records go to standard error "
                      "until it works again{}\n",
                      name_, error.Message(), count),
          kLevelWarn, 0);
    }
    falling_back_ = true;
    falling_back_hint_.store(true, std::memory_order_release);
  }
  // Reports success without writing the record here. The notice above ignores this threshold and
  // goes out either way.
  if (shown_on_fallback_ && level >= *shown_on_fallback_) return {};
  // The caller gets the fallback's result; the output's own error appears at most in the notice.
  return fallback_->WriteRecord(bytes, level, time_size);
}

void FallbackWriter::SucceededLocked() {
  // Checked again under the lock, since another thread may have ended the fallback after
  // WriteRecord read the hint.
  if (!falling_back_) return;
  if (failure_reported_) {
    (void)fallback_->WriteRecord(
        fmt::format("log output {} works again; its records no longer go to standard error\n",
                    name_),
        kLevelInfo, 0);
  }
  falling_back_ = false;
  falling_back_hint_.store(false, std::memory_order_release);
}

}  // namespace belmoric::logging
