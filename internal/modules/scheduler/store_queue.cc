#include "internal/modules/scheduler/store_queue.h"

namespace belmoric::scheduler {

void StoreQueue::Request() {
  base::MutexLock lock(mu_);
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
    store_();
    base::MutexLock lock(mu_);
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
  tasks_.Wait();
}

}  // namespace belmoric::scheduler
