#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"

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
      MutexLock lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.NotifyOne();
    return true;
  }

  // Waits up to `timeout` for room; false on time-out or when the queue is or becomes closed.
  bool PushFor(T value, std::chrono::nanoseconds timeout) {
    return PushUntil(std::move(value), Monotonic().After(timeout));
  }

  bool PushUntil(T value, time_point deadline) {
    {
      MutexLock lock(mu_);
      if (!Monotonic().WaitUntil(
              mu_, not_full_, deadline,
              [this]() BELMORIC_REQUIRES(mu_) { return closed_ || items_.size() < capacity_; }) ||
          closed_) {
        return false;
      }
      items_.push_back(std::move(value));
    }
    not_empty_.NotifyOne();
    return true;
  }

  // As PushUntil, also giving up when `stop` closes.
  bool PushUntil(T value, time_point deadline, const Signal& stop) {
    SignalWaker waker(stop, mu_, not_full_);
    {
      MutexLock lock(mu_);
      Monotonic().WaitUntil(mu_, not_full_, deadline, [&]() BELMORIC_REQUIRES(mu_) {
        return closed_ || items_.size() < capacity_ || stop.IsClosed();
      });
      if (closed_ || items_.size() >= capacity_ || stop.IsClosed()) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.NotifyOne();
    return true;
  }

  std::optional<T> TryPop() {
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      if (!TakeFrontLocked(item)) return std::nullopt;
    }
    not_full_.NotifyOne();
    return item;
  }

  // Waits for an item; empty once the queue is closed and drained.
  std::optional<T> Pop() { return PopUntil(time_point::max()); }

  // Empty on time-out, or once the queue is closed and drained.
  std::optional<T> PopFor(std::chrono::nanoseconds timeout) {
    return PopUntil(Monotonic().After(timeout));
  }

  std::optional<T> PopUntil(time_point deadline) {
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      Monotonic().WaitUntil(mu_, not_empty_, deadline,
                            [this]() BELMORIC_REQUIRES(mu_) { return closed_ || !items_.empty(); });
      if (!TakeFrontLocked(item)) return std::nullopt;
    }
    not_full_.NotifyOne();
    return item;
  }

  // As PopUntil, also giving up (empty) when `stop` closes.
  std::optional<T> PopUntil(time_point deadline, const Signal& stop) {
    SignalWaker waker(stop, mu_, not_empty_);
    std::optional<T> item;
    {
      MutexLock lock(mu_);
      Monotonic().WaitUntil(mu_, not_empty_, deadline, [&]() BELMORIC_REQUIRES(mu_) {
        return closed_ || !items_.empty() || stop.IsClosed();
      });
      if (stop.IsClosed() || !TakeFrontLocked(item)) return std::nullopt;
    }
    not_full_.NotifyOne();
    return item;
  }

  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    not_empty_.NotifyAll();
    not_full_.NotifyAll();
  }

  bool IsClosed() const {
    MutexLock lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  // Moves the first item into `item`; false when there is none. The caller wakes a producer once
  // it has let the lock go.
  bool TakeFrontLocked(std::optional<T>& item) BELMORIC_REQUIRES(mu_) {
    if (items_.empty()) return false;
    item.emplace(std::move(items_.front()));
    items_.pop_front();
    return true;
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  std::deque<T> items_ BELMORIC_GUARDED_BY(mu_);
  bool closed_ BELMORIC_GUARDED_BY(mu_) = false;
};

}  // namespace belmoric::base
