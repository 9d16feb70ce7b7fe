#include "internal/modules/scheduler/store_queue.h"

namespace belmoric::scheduler {

void StoreQueue::Request() {
  base::MutexLock lock(mu_);
  RequestLocked();
}

void StoreQueue::RequestAndWait() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  // The next store to begin, the one started now or the one left waiting, builds its state after
  // this call.
  const std::uint64_t target = begun_ + 1;
  RequestLocked();
  ended_.Wait(mu_, [&]() BELMORIC_REQUIRES(mu_) { return finished_ >= target || closed_; });
}

void StoreQueue::RequestLocked() {
  if (closed_) return;
  if (running_) {
    waiting_ = true;
    return;
  }
  running_ = true;
  tasks_.Go("scheduler state store", [this] { Run(); });
}

void StoreQueue::Run() {
  for (;;) {
    {
      base::MutexLock lock(mu_);
      ++begun_;
    }
    store_();
    base::MutexLock lock(mu_);
    ++finished_;
    ended_.NotifyAll();
    if (!waiting_ || closed_) {
      running_ = false;
      return;
    }
    waiting_ = false;
  }
}

void StoreQueue::Close() {
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    waiting_ = false;
  }
  ended_.NotifyAll();
  tasks_.Wait();
}

}  // namespace belmoric::scheduler
