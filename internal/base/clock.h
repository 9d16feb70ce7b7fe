#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::base {

// The longest single wait of Clock::WaitUntil on the monotonic clock: the wall clock can jump
// (a suspend, a stalled process, a time step), and a waiter notices the jump within this much
// monotonic time.
inline constexpr std::chrono::seconds kWallWaitSlice{1};

// The wall clock, behind an interface so that code deciding things from wall time (schedules,
// resume detection, timestamps in records) can be tested with a clock of the test's own.
class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point Now() const = 0;

  // Waits on `cv`, with `lock` held on entry and on return, until `ready()` holds or this clock
  // reads `deadline` or later; returns `ready()` as last evaluated under the lock. The wait is cut
  // into waits of at most kWallWaitSlice on the process's monotonic clock, after each of which
  // the wall time is read again; time_point::max() waits for `ready()` alone, without waking.
  //
  // Not analysed: `ready` runs with the caller's lock held, which the analysis cannot tell from a
  // std::unique_lock.
  template <class Ready>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline, Ready&& ready) const BELMORIC_NO_THREAD_SAFETY_ANALYSIS {
    MonoClock& mono = Monotonic();
    if (deadline == time_point::max()) {
      return mono.WaitUntil(lock, cv, MonoClock::time_point::max(), ready);
    }
    while (!ready()) {
      const time_point now = Now();
      if (now >= deadline) return false;
      const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, kWallWaitSlice);
      if (mono.WaitUntil(lock, cv, mono.After(slice), ready)) return true;
    }
    return true;
  }

  // As above, on a Mutex that the caller holds. `ready` reads what `mu` guards: annotate the
  // lambda, `[this]() BELMORIC_REQUIRES(mu_) { ... }`.
  template <class Ready>
  bool WaitUntil(Mutex& mu, CondVar& cv, time_point deadline, Ready&& ready) const
      BELMORIC_REQUIRES(mu) {
    NativeLock lock(mu);
    return WaitUntil(lock.get(), cv.native(), deadline, ready);
  }
};

// The real wall clock.
const Clock& SystemClock();

}  // namespace belmoric::base
