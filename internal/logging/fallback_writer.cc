#include "internal/logging/fallback_writer.h"

#include <fmt/format.h>

#include <utility>

namespace belmoric::logging {

FallbackWriter::FallbackWriter(std::shared_ptr<Writer> output, std::string name,
                               std::shared_ptr<Writer> fallback)
    : output_(std::move(output)), name_(std::move(name)), fallback_(std::move(fallback)) {}

base::Result<> FallbackWriter::Write(std::string_view bytes) {
  return WriteRecord(bytes, kLevelInfo);
}

base::Result<> FallbackWriter::WriteRecord(std::string_view bytes, Level level) {
  auto written = output_->WriteRecord(bytes, level);
  if (written && !falling_back_hint_.load(std::memory_order_acquire)) return written;
  base::MutexLock lock(mu_);
  if (!written) return FailedLocked(written.error(), bytes, level);
  SucceededLocked();
  return written;
}

base::Result<> FallbackWriter::FailedLocked(const base::Error& error, std::string_view bytes,
                                            Level level) {
  if (!falling_back_) {
    // Said with the first record lost to the output, which follows it on `fallback`; nothing is
    // left to tell about a fallback that cannot be written either.
    (void)fallback_->WriteRecord(
        fmt::format("log output {} cannot be written ({}); its records go to standard error "
                    "until it works again\n",
                    name_, error.Message()),
        kLevelWarn);
    falling_back_ = true;
    falling_back_hint_.store(true, std::memory_order_release);
  }
  return fallback_->WriteRecord(bytes, level);
}

void FallbackWriter::SucceededLocked() {
  if (!falling_back_) return;
  (void)fallback_->WriteRecord(
      fmt::format("log output {} works again; its records no longer go to standard error\n", name_),
      kLevelInfo);
  falling_back_ = false;
  falling_back_hint_.store(false, std::memory_order_release);
}

}  // namespace belmoric::logging
