#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "internal/base/mono_clock.h"

namespace belmoric::base {

// A one-shot timer on the process's monotonic clock (Go's time.AfterFunc).
//
// The callback runs on the clock's timer thread (the test's thread for a simulated clock): it
// must be short and must never block (close a signal, notify a condition, hand work to a task of
// one's own).
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept
      : clock_(std::exchange(other.clock_, nullptr)), id_(std::exchange(other.id_, 0)) {}
  Timer& operator=(Timer&& other) noexcept {
    if (this != &other) {
      Stop();
      clock_ = std::exchange(other.clock_, nullptr);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Stop(); }

  // Prevents the callback from running. True when it had not run yet. When the callback is
  // running at that moment, waits until it has returned (unless called from the callback itself).
  bool Stop();

 private:
  friend Timer AfterFuncAt(MonoClock::time_point when, std::function<void()> callback);
  Timer(MonoClock* clock, std::uint64_t id) : clock_(clock), id_(id) {}
  MonoClock* clock_ = nullptr;
  std::uint64_t id_ = 0;
};

// Runs `callback` once, after `delay`, unless the returned Timer is stopped or destroyed first.
[[nodiscard]] Timer AfterFunc(std::chrono::nanoseconds delay, std::function<void()> callback);
[[nodiscard]] Timer AfterFuncAt(MonoClock::time_point when, std::function<void()> callback);

}  // namespace belmoric::base
