#pragma once

#include <chrono>

#include "internal/base/mutex.h"

namespace belmoric::base::testing {

// Waits on `changed` until `ready()`, which runs with `mu` held, for at most `limit`; returns what
// `ready()` gave last. The limit is real time, which no simulated clock moves: the doubles' bound
// on a test whose condition never comes.
template <class Rep, class Period, class Ready>
bool WaitBounded(CondVar& changed, Mutex& mu, std::chrono::duration<Rep, Period> limit,
                 Ready&& ready) BELMORIC_REQUIRES(mu) {
  NativeLock lock(mu);
  return changed.native().wait_for(lock.get(), limit, ready);
}

}  // namespace belmoric::base::testing
