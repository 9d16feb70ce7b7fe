#include "internal/logging/fallback_writer.h"

#include <fmt/format.h>

#include <utility>

namespace belmoric::logging {

FallbackWriter::FallbackWriter(std::shared_ptr<Writer> output, std::string name,
                               std::shared_ptr<Writer> fallback)
    : output_(std::move(output)), name_(std::move(name)), fallback_(std::move(fallback)) {}

base::Result<> FallbackWriter::Write(std::string_view bytes) {
  auto written = output_->Write(bytes);
  if (written && !troubled_.load(std::memory_order_acquire)) return written;
  base::MutexLock lock(mu_);
  if (!written) return FailedLocked(written.error(), bytes);
  SucceededLocked();
  return written;
}

base::Result<> FallbackWriter::FailedLocked(const base::Error& error, std::string_view bytes) {
  const bool unusable = last_failed_ || base::Is(error, ErrOutputUnavailable);
  if (!falling_back_ && !unusable) {
    SetStateLocked(true, false);
    return base::Fail(error);
  }
  if (!falling_back_) {
    // Nothing is left to tell about a fallback that cannot be written either.
    (void)fallback_->Write(fmt::format(
        "log output {} cannot be written ({}); its records go to standard error until it works "
        "again\n",
        name_, error.Message()));
  }
  SetStateLocked(true, true);
  return fallback_->Write(bytes);
}

void FallbackWriter::SucceededLocked() {
  if (falling_back_) {
    (void)fallback_->Write(fmt::format(
        "log output {} works again; its records no longer go to standard error\n", name_));
  }
  SetStateLocked(false, false);
}

void FallbackWriter::SetStateLocked(bool last_failed, bool falling_back) {
  last_failed_ = last_failed;
  falling_back_ = falling_back;
  troubled_.store(last_failed || falling_back, std::memory_order_release);
}

}  // namespace belmoric::logging
