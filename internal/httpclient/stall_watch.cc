#include "internal/httpclient/stall_watch.h"

#include <utility>

namespace belmoric::httpclient {

StallWatch::StallWatch(std::chrono::nanoseconds limit, std::function<void()> expire)
    : limit_(limit),
      expire_(std::move(expire)),
      clock_(base::Monotonic()),
      last_activity_(clock_.Now().time_since_epoch().count()) {
  base::MutexLock lock(mu_);
  timer_ = base::AfterFuncAt(clock_.After(limit_), [this] { Check(); });
}

StallWatch::~StallWatch() {
  base::Timer timer;
  {
    base::MutexLock lock(mu_);
    disarmed_ = true;
    timer = std::move(timer_);
  }
  timer.Stop();
}

void StallWatch::Activity() {
  last_activity_.store(clock_.Now().time_since_epoch().count(), std::memory_order_relaxed);
  received_.store(true, std::memory_order_relaxed);
}

void StallWatch::Check() {
  base::MutexLock lock(mu_);
  if (disarmed_) return;
  const base::MonoClock::time_point due = base::MonoClock::time_point(base::MonoClock::duration(
                                              last_activity_.load(std::memory_order_relaxed))) +
                                          limit_;
  if (clock_.Now() < due) {
    timer_ = base::AfterFuncAt(due, [this] { Check(); });
    return;
  }
  expired_.store(true, std::memory_order_release);
  expire_();
}

}  // namespace belmoric::httpclient
