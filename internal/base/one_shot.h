#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::base {

// A mailbox of capacity one with a non-blocking put: the C++ form of a Go channel made with
// capacity one and written with a non-blocking send.
template <class T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // False when the slot is already full; the value is then dropped.
  bool TryPut(T value) {
    {
      MutexLock lock(mu_);
      if (value_) return false;
      value_.emplace(std::move(value));
    }
    cv_.NotifyAll();
    return true;
  }

  std::optional<T> TryTake() {
    MutexLock lock(mu_);
    return std::exchange(value_, std::nullopt);
  }

  // Takes the value, waiting at most `timeout`; empty on time-out.
  std::optional<T> WaitFor(std::chrono::nanoseconds timeout) {
    return WaitUntil(Monotonic().After(timeout));
  }

  std::optional<T> WaitUntil(MonoClock::time_point deadline) {
    MutexLock lock(mu_);
    Monotonic().WaitUntil(mu_, cv_, deadline,
                          [this]() BELMORIC_REQUIRES(mu_) { return value_.has_value(); });
    return std::exchange(value_, std::nullopt);
  }

  // As WaitUntil, also ending (empty) when `stop` closes.
  std::optional<T> WaitUntil(MonoClock::time_point deadline, const Signal& stop) {
    SignalWaker waker(stop, mu_, cv_);
    MutexLock lock(mu_);
    Monotonic().WaitUntil(mu_, cv_, deadline, [&]() BELMORIC_REQUIRES(mu_) {
      return value_.has_value() || stop.IsClosed();
    });
    return std::exchange(value_, std::nullopt);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::optional<T> value_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::base
