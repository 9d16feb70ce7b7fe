/*
 * Finish arms the timer only after its work has run, and the timer's callback rechecks call_done_
 * under the mutex, so an OnDone that comes first turns the cancellation into nothing.
 */
#include "internal/plugin_host/stream_call_ending.h"

namespace belmoric::plugin_host {

void CallEnding::Finish(const std::function<void()>& finish) {
  base::MutexLock lock(mu_);
  if (finishing_) return;
  finishing_ = true;
  finish();
  reset_timer_ = base::AfterFunc(reset_grace_, [this] { cancelIfOpen(); });
}

bool CallEnding::Finishing() const {
  base::MutexLock lock(mu_);
  return finishing_;
}

void CallEnding::OnDone() {
  {
    base::MutexLock lock(mu_);
    call_done_ = true;
  }
  done_.Close();
}

void CallEnding::cancelIfOpen() {
  base::MutexLock lock(mu_);
  if (!call_done_) cancel_();
}

}  // namespace belmoric::plugin_host
