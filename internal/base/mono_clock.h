#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::base {

// The monotonic clock that carries every time-out, interval and timed wait of the process.
//
// Production runs on steady_clock; a test installs a simulated clock (base/testing) that moves
// only when the test advances it, so that timed behaviour is tested without sleeping.
class MonoClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~MonoClock() = default;

  virtual time_point Now() const = 0;

  // Waits on `cv`, with `lock` held on entry and on return, until `ready()` holds or the clock
  // reaches `deadline`; returns `ready()` as last evaluated under the lock. Whoever makes
  // `ready()` true must notify `cv` after changing the state under the same mutex.
  template <class Ready>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline, Ready&& ready) {
    if (deadline == time_point::max()) {
      cv.wait(lock, ready);
      return true;
    }
    using Fn = std::remove_reference_t<Ready>;
    return WaitUntilImpl(lock, cv, deadline, ReadyRef{&ready, &CallReady<Fn>});
  }

  // As above, on a Mutex that the caller holds. `ready` reads what `mu` guards: annotate the
  // lambda, `[this]() BELMORIC_REQUIRES(mu_) { ... }`.
  template <class Ready>
  bool WaitUntil(Mutex& mu, CondVar& cv, time_point deadline, Ready&& ready) BELMORIC_REQUIRES(mu) {
    NativeLock lock(mu);
    return WaitUntil(lock.get(), cv.native(), deadline, ready);
  }

  // Runs `callback` once the clock reaches `when`, on a thread of the clock's choosing; the id
  // cancels it. Callbacks must be short and must never block.
  virtual std::uint64_t ScheduleAt(time_point when, std::function<void()> callback) = 0;
  // True when the callback had not run yet. When it is running on another thread, waits until it
  // has returned (unless called from the callback itself).
  virtual bool Cancel(std::uint64_t id) = 0;

  // Deadline `timeout` from now, saturating instead of overflowing.
  time_point After(std::chrono::nanoseconds timeout) const;

 protected:
  struct ReadyRef {
    void* fn;
    bool (*call)(void*);
    bool operator()() const { return call(fn); }
  };
  // Not analysed: `ready` runs with the caller's lock held, which the analysis cannot tell from
  // a std::unique_lock.
  template <class Fn>
  static bool CallReady(void* fn) BELMORIC_NO_THREAD_SAFETY_ANALYSIS {
    return bool((*static_cast<Fn*>(fn))());
  }
  virtual bool WaitUntilImpl(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             time_point deadline, ReadyRef ready) = 0;
};

// The process's monotonic clock: the real one unless a test installed another.
MonoClock& Monotonic();

// The real monotonic clock.
MonoClock& RealMonotonic();

// Installs `clock` as the process's monotonic clock (nullptr: the real one) and returns the one
// it replaces. Meant for tests, which install it before creating what they test and restore it
// after destroying it (base/testing's ScopedMonotonic).
MonoClock* SetMonotonic(MonoClock* clock);

}  // namespace belmoric::base
