#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/mono_clock.h"
#include "internal/base/signal.h"

namespace belmoric::base {

// A bounded FIFO shared by producers and consumers (a buffered Go channel).
//
// After Close, pushes fail and pops drain what is left, then report the end with an empty value.
template <class T>
class BoundedQueue {
 public:
  using time_point = MonoClock::time_point;

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when full or closed; the value is then dropped.
  bool TryPush(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  // Waits up to `timeout` for room; false on time-out or when the queue is or becomes closed.
  bool PushFor(T value, std::chrono::nanoseconds timeout) {
    return PushUntil(std::move(value), Monotonic().After(timeout));
  }

  bool PushUntil(T value, time_point deadline) {
    {
      std::unique_lock lock(mu_);
      if (!Monotonic().WaitUntil(lock, not_full_, deadline,
                                 [this] { return closed_ || items_.size() < capacity_; }) ||
          closed_) {
        return false;
      }
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  // As PushUntil, also giving up when `stop` closes.
  bool PushUntil(T value, time_point deadline, const Signal& stop) {
    SignalWaker waker(stop, mu_, not_full_);
    {
      std::unique_lock lock(mu_);
      Monotonic().WaitUntil(lock, not_full_, deadline, [&] {
        return closed_ || items_.size() < capacity_ || stop.IsClosed();
      });
      if (closed_ || items_.size() >= capacity_ || stop.IsClosed()) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> TryPop() {
    std::optional<T> item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return item;
  }

  // Waits for an item; empty once the queue is closed and drained.
  std::optional<T> Pop() { return PopUntil(time_point::max()); }

  // Empty on time-out, or once the queue is closed and drained.
  std::optional<T> PopFor(std::chrono::nanoseconds timeout) {
    return PopUntil(Monotonic().After(timeout));
  }

  std::optional<T> PopUntil(time_point deadline) {
    std::unique_lock lock(mu_);
    Monotonic().WaitUntil(lock, not_empty_, deadline,
                          [this] { return closed_ || !items_.empty(); });
    return TakeFrontLocked(lock);
  }

  // As PopUntil, also giving up (empty) when `stop` closes.
  std::optional<T> PopUntil(time_point deadline, const Signal& stop) {
    SignalWaker waker(stop, mu_, not_empty_);
    std::unique_lock lock(mu_);
    Monotonic().WaitUntil(lock, not_empty_, deadline,
                          [&] { return closed_ || !items_.empty() || stop.IsClosed(); });
    if (stop.IsClosed()) return std::nullopt;
    return TakeFrontLocked(lock);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> TakeFrontLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace belmoric::base
