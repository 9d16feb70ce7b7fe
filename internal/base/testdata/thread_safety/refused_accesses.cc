// Accesses that the thread-safety check must refuse, one per case. scripts/check-thread-safety.py
// compiles this file once with no case, which must pass (the lock types and the clocks' waits
// are annotated so that the right uses are accepted), and once per case with -DREFUSED_CASE=<n>,
// each of which must fail with a thread-safety error. Never part of a build.

#include <chrono>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"

#ifndef REFUSED_CASE
#define REFUSED_CASE 0
#endif

namespace belmoric::base {
namespace {

class Account {
 public:
  void Deposit(int amount) BELMORIC_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      AddLocked(amount);
    }
    changed_.NotifyAll();
  }

  int AwaitCredit() {
    MutexLock lock(mu_);
    changed_.Wait(mu_, [this]() BELMORIC_REQUIRES(mu_) { return balance_ > 0; });
    return balance_;
  }

  bool AwaitCreditUntil(MonoClock::time_point deadline, const Signal& stop) {
    SignalWaker waker(stop, mu_, changed_);
    MutexLock lock(mu_);
    return Monotonic().WaitUntil(mu_, changed_, deadline, [&]() BELMORIC_REQUIRES(mu_) {
      return balance_ > 0 || stop.IsClosed();
    });
  }

  void AwaitInLoop() {
    MutexLock lock(mu_);
    while (balance_ == 0)
      changed_.Wait(mu_);
  }

  void NotifyOutsideLock() {
    MutexLock lock(mu_);
    balance_ += 1;
    lock.Unlock();
    changed_.NotifyAll();
    lock.Lock();
    balance_ -= 1;
  }

  void LockLater() {
    MutexLock lock(mu_, std::defer_lock);
    lock.Lock();
    balance_ += 1;
  }

  bool TryAdd(int amount) {
    if (!mu_.TryLock()) return false;
    AddLocked(amount);
    mu_.Unlock();
    return true;
  }

  void CallOutLocked(void (*callback)()) BELMORIC_REQUIRES(mu_) {
    balance_ += 1;
    {
      MutexUnlock unlocked(mu_);
      callback();
    }
    balance_ -= 1;
  }

  static void Transfer(Account& from, Account& to, int amount) {
    DualMutexLock both(from.mu_, to.mu_);
    from.AddLocked(-amount);
    to.AddLocked(amount);
  }

  int Limit() {
    ReaderLock lock(limits_mu_);
    return limit_;
  }

  void SetLimit(int limit) {
    WriterLock lock(limits_mu_);
    limit_ = limit;
  }

#if REFUSED_CASE == 1  // a guarded field written without its lock
  void Refused() {
    balance_ = 1;
  }
#elif REFUSED_CASE == 2   // a guarded field read without its lock
  int Refused() {
    return balance_;
  }
#elif REFUSED_CASE == 3   // a locked helper called without the lock
  void Refused() {
    AddLocked(1);
  }
#elif REFUSED_CASE == 4   // a locked helper of another object called with one's own lock
  void Refused(Account& other) {
    MutexLock lock(mu_);
    other.AddLocked(1);
  }
#elif REFUSED_CASE == 5   // a field touched after the scoped lock was unlocked
  void Refused() {
    MutexLock lock(mu_);
    lock.Unlock();
    balance_ = 2;
  }
#elif REFUSED_CASE == 6   // a field touched inside a stretch without the lock
  void Refused() BELMORIC_REQUIRES(mu_) {
    MutexUnlock unlocked(mu_);
    balance_ = 3;
  }
#elif REFUSED_CASE == 7   // a wait predicate that does not state the lock it reads under
  void Refused() {
    MutexLock lock(mu_);
    changed_.Wait(mu_, [this] { return balance_ > 0; });
  }
#elif REFUSED_CASE == 8   // a condition wait without the lock
  void Refused() {
    changed_.Wait(mu_);
  }
#elif REFUSED_CASE == 9   // a clock wait without the lock
  bool Refused(MonoClock::time_point deadline) {
    return Monotonic().WaitUntil(mu_, changed_, deadline,
                                 [this]() BELMORIC_REQUIRES(mu_) { return balance_ > 0; });
  }
#elif REFUSED_CASE == 10  // a field written under a reader's lock
  void Refused() {
    ReaderLock lock(limits_mu_);
    limit_ = 0;
  }
#elif REFUSED_CASE == 11  // a signal waker made with the lock it takes already held
  void Refused(const Signal& stop) {
    MutexLock lock(mu_);
    SignalWaker waker(stop, mu_, changed_);
  }
#elif REFUSED_CASE == 12  // a function returning with a lock it took still held
  void Refused() {
    mu_.Lock();
  }
#elif REFUSED_CASE == 13  // an excluded function called with the lock held
  void Refused() {
    MutexLock lock(mu_);
    Deposit(1);
  }
#elif REFUSED_CASE == 14  // a field touched before a deferred lock is taken
  void Refused() {
    MutexLock lock(mu_, std::defer_lock);
    balance_ = 4;
    lock.Lock();
  }
#endif

 private:
  void AddLocked(int amount) BELMORIC_REQUIRES(mu_) {
    balance_ += amount;
  }

  Mutex mu_;
  CondVar changed_;
  int balance_ BELMORIC_GUARDED_BY(mu_) = 0;
  SharedMutex limits_mu_;
  int limit_ BELMORIC_GUARDED_BY(limits_mu_) = 0;
};

}  // namespace
}  // namespace belmoric::base
