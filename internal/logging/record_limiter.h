#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/logging/value.h"

namespace belmoric::logging {

// How many records of one kind a source may write before they are held back, and how often one
// gets through after that.
struct RecordLimit {
  std::int64_t burst = 10;
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
};

// Keeps one source (a plugin) from filling the log with records of one kind: within an interval
// the first `burst` records of a kind are written; once a kind has been held back, one record
// per interval gets through, carrying the number held back since the last one written, until an
// interval passes with none held back.
//
// Nothing runs between records, so the count of the last interval of a flood is reported only
// when the next record of the kind comes.
class RecordLimiter {
 public:
  // `clock` must outlive the limiter.
  explicit RecordLimiter(RecordLimit limit, const base::MonoClock& clock = base::Monotonic());

  // Empty when the record is to be held back; otherwise the number of records of `kind` held
  // back since the last one written, which the record should say when it is not 0.
  std::optional<std::uint64_t> Admit(std::string_view kind) BELMORIC_EXCLUDES(mu_) {
    return Admit(kind, limit_.burst);
  }
  // The same with a burst of its own for `kind` (at least 1), for a kind of record of which
  // the first says what each further one would.
  std::optional<std::uint64_t> Admit(std::string_view kind, std::int64_t burst)
      BELMORIC_EXCLUDES(mu_);

  const RecordLimit& limit() const { return limit_; }

 private:
  struct KindState {
    base::MonoClock::time_point window_start;
    std::int64_t written = 0;
    std::uint64_t held_back = 0;
  };

  const RecordLimit limit_;
  const base::MonoClock& clock_;
  base::Mutex mu_;
  std::map<std::string, KindState, std::less<>> kinds_ BELMORIC_GUARDED_BY(mu_);
};

// What a record admitted by Admit adds to say how many were held back before it: "suppressed" =
// the count, or nothing for 0.
Attr SuppressedRecords(std::uint64_t held_back);

}  // namespace belmoric::logging
