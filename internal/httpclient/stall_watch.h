#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/timer.h"

namespace belmoric::httpclient {

// Notices a transfer that receives nothing for `limit`: the limit runs from construction and
// again from every Activity, and once it passes without any, `expire` is called, once, on the
// clock's timer thread (so it must be short and must not block).
//
// Activity costs one clock read and one store, so it can be called for every chunk; the timer
// wakes only when the limit could have passed since the last activity it knows of.
//
// mu_ orders a check against the disarming: a check that holds it either sees the watch disarmed
// or arms its next timer before the destructor takes that timer to stop it.
class StallWatch {
 public:
  StallWatch(std::chrono::nanoseconds limit, std::function<void()> expire);
  // Disarms the watch; a check under way on the timer thread ends first.
  ~StallWatch() BELMORIC_EXCLUDES(mu_);
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  void Activity();
  bool Expired() const { return expired_.load(std::memory_order_acquire); }
  // Whether any activity came since construction.
  bool Received() const { return received_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds limit() const { return limit_; }

 private:
  void Check() BELMORIC_EXCLUDES(mu_);

  const std::chrono::nanoseconds limit_;
  const std::function<void()> expire_;
  base::MonoClock& clock_;
  std::atomic<base::MonoClock::duration::rep> last_activity_;
  std::atomic<bool> received_{false};
  std::atomic<bool> expired_{false};
  base::Mutex mu_;
  bool disarmed_ BELMORIC_GUARDED_BY(mu_) = false;
  base::Timer timer_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::httpclient
