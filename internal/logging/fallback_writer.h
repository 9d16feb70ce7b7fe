#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/logging/record_limiter.h"
#include "internal/logging/writer.h"

namespace belmoric::logging {

// The writer of an output whose records must not vanish unseen while it cannot be written: a
// log file in a directory the agent may not create, a full disk, a closed standard output.
//
// The first record the output fails to take is reported on `fallback` with the output's name and
// the reason, and goes there itself; from then on each record still tries the output first and
// goes to `fallback` when that fails, until a write to the output succeeds again, which is
// reported too. A record at or above `shown_on_fallback` is left out there: another output shows
// it on `fallback` already. `fallback` is the process's standard error (StderrWriter), and the
// reports call it so; tests give a writer of their own.
//
// An output that fails now and then would add two reports to every record it loses: the pairs of
// reports are held to `notices` (a burst, then one pair an interval, on `clock`), and a report
// after some were held back says how many failures went unreported. The first failure is always
// reported, and a failure's records always go to `fallback`.
class FallbackWriter final : public Writer {
 public:
  FallbackWriter(std::shared_ptr<Writer> output, std::string name, std::shared_ptr<Writer> fallback,
                 std::optional<Level> shown_on_fallback = std::nullopt, RecordLimit notices = {},
                 const base::MonoClock& clock = base::Monotonic());

  base::Result<> Write(std::string_view bytes) override;
  base::Result<> WriteRecord(std::string_view bytes, Level level, std::size_t time_size) override;
  bool StampsTime() const override { return output_->StampsTime(); }

 private:
  base::Result<> FailedLocked(const base::Error& error, std::string_view bytes, Level level,
                              std::size_t time_size) BELMORIC_REQUIRES(mu_);
  void SucceededLocked() BELMORIC_REQUIRES(mu_);

  const std::shared_ptr<Writer> output_;
  const std::string name_;
  const std::shared_ptr<Writer> fallback_;
  const std::optional<Level> shown_on_fallback_;
  RecordLimiter notices_;

  // Lets a good write to a healthy output pass without taking the lock.
  std::atomic<bool> falling_back_hint_ = false;
  base::Mutex mu_;
  bool falling_back_ BELMORIC_GUARDED_BY(mu_) = false;
  // The failure that started the fallback was reported, and so is its end.
  bool failure_reported_ BELMORIC_GUARDED_BY(mu_) = false;
};

}  // namespace belmoric::logging
