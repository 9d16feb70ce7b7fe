/*
 * A ticket lock: Lock takes a number under mu_ and waits on turn_ until Unlock has advanced
 * serving_ to it, so mu_ is not held while the caller does its work.
 */
#include "internal/modules/plugin_manager/reconcile_lock.h"

#include "internal/base/mono_clock.h"

namespace belmoric::plugin_manager {

void ReconcileLock::Lock(std::string_view work, std::chrono::nanoseconds patience,
                         const std::function<void(std::string_view held_by)>& on_long_wait) {
  base::MutexLock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  auto my_turn = [this, ticket]() BELMORIC_REQUIRES(mu_) { return serving_ == ticket; };
  if (on_long_wait &&
      !base::Monotonic().WaitUntil(mu_, turn_, base::Monotonic().After(patience), my_turn)) {
    // Copied because mu_ is released for the callback, and an Unlock in that time clears holder_.
    const std::string held_by = holder_;
    lock.Unlock();
    on_long_wait(held_by);
    lock.Lock();
  }
  turn_.Wait(mu_, my_turn);
  holder_ = std::string(work);
}

void ReconcileLock::Unlock() {
  {
    base::MutexLock lock(mu_);
    holder_.clear();
    ++serving_;
  }
  // Wakes every waiter, since only the one whose ticket equals serving_ can go on.
  turn_.NotifyAll();
}

}  // namespace belmoric::plugin_manager
