#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::plugin_manager {

// The one lock over the manager's lifecycle work: the autostart sequence, reconcile passes,
// deferral sweeps and force-apply commands run one at a time, and strictly in the order in which
// they asked for it. A command that arrives during a pass therefore runs as soon as that pass
// ends, before any pass or sweep that asked later, however often the periodic checker fires.
//
// Each holder names its work, so that a waiter can say what it waits for.
class BELMORIC_CAPABILITY("mutex") ReconcileLock {
 public:
  ReconcileLock() = default;
  ReconcileLock(const ReconcileLock&) = delete;
  ReconcileLock& operator=(const ReconcileLock&) = delete;

  // Waits until every earlier caller has had the lock and released it.
  void Lock(std::string_view work) BELMORIC_ACQUIRE() { Lock(work, {}, {}); }
  // As Lock; a wait that lasts `patience` (on the process's monotonic clock) calls `on_long_wait`
  // once, with the name of the work that holds the lock then, before it waits on.
  void Lock(std::string_view work, std::chrono::nanoseconds patience,
            const std::function<void(std::string_view held_by)>& on_long_wait) BELMORIC_ACQUIRE();
  void Unlock() BELMORIC_RELEASE();

 private:
  base::Mutex mu_;
  base::CondVar turn_;
  // Callers are served by ticket: each takes the next one and waits for its number.
  std::uint64_t next_ticket_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::uint64_t serving_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::string holder_ BELMORIC_GUARDED_BY(mu_);
};

// Holds the ReconcileLock from construction to destruction.
class BELMORIC_SCOPED_CAPABILITY ReconcileGuard {
 public:
  ReconcileGuard(ReconcileLock& lock, std::string_view work) BELMORIC_ACQUIRE(lock) : lock_(lock) {
    lock_.Lock(work);
  }
  ReconcileGuard(ReconcileLock& lock, std::string_view work, std::chrono::nanoseconds patience,
                 const std::function<void(std::string_view held_by)>& on_long_wait)
      BELMORIC_ACQUIRE(lock)
      : lock_(lock) {
    lock_.Lock(work, patience, on_long_wait);
  }
  ~ReconcileGuard() BELMORIC_RELEASE() { lock_.Unlock(); }
  ReconcileGuard(const ReconcileGuard&) = delete;
  ReconcileGuard& operator=(const ReconcileGuard&) = delete;

 private:
  ReconcileLock& lock_;
};

}  // namespace belmoric::plugin_manager
