#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace belmoric::base {

// A one-shot timer on the process-wide timer thread (Go's time.AfterFunc).
//
// The callback runs on that shared thread: it must be short and must never block (close a
// signal, notify a condition, hand work to a task of one's own).
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  Timer& operator=(Timer&& other) noexcept {
    if (this != &other) {
      Stop();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Stop(); }

  // Prevents the callback from running. True when it had not run yet. When the callback is
  // running at that moment on the timer thread, waits until it has returned (unless called from
  // the callback itself).
  bool Stop();

 private:
  friend Timer AfterFunc(std::chrono::nanoseconds delay, std::function<void()> callback);
  friend Timer AfterFuncAt(std::chrono::steady_clock::time_point when,
                           std::function<void()> callback);
  explicit Timer(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// Runs `callback` once, after `delay`, unless the returned Timer is stopped or destroyed first.
[[nodiscard]] Timer AfterFunc(std::chrono::nanoseconds delay, std::function<void()> callback);
[[nodiscard]] Timer AfterFuncAt(std::chrono::steady_clock::time_point when,
                                std::function<void()> callback);

}  // namespace belmoric::base
