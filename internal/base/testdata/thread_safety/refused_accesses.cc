// Accesses that the thread-safety check must refuse, each under the error it must raise, among
// right uses of the lock types and the clocks' waits that it must accept.
// scripts/check-thread-safety.py compiles this file once with clang's -verify: the run fails on an
// expected error that is not raised and on any error that is not expected. Never part of a build.

#include <chrono>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"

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

  // A guarded field written without its lock.
  void RefusedWrite() {
    // expected-error@+1 {{writing variable 'balance_' requires holding mutex 'mu_' exclusively}}
    balance_ = 1;
  }

  // A guarded field read without its lock.
  int RefusedRead() {
    // expected-error@+1 {{reading variable 'balance_' requires holding mutex 'mu_'}}
    return balance_;
  }

  // A locked helper called without the lock.
  void RefusedHelperCall() {
    // expected-error@+1 {{calling function 'AddLocked' requires holding mutex 'mu_' exclusively}}
    AddLocked(1);
  }

  // A locked helper of another object called with one's own lock.
  void RefusedOthersHelper(Account& other) {
    MutexLock lock(mu_);
    // expected-error@+1 {{calling function 'AddLocked' requires holding mutex 'other.mu_'}}
    other.AddLocked(1);
  }

  // A field touched after the scoped lock was unlocked.
  void RefusedAfterUnlock() {
    MutexLock lock(mu_);
    lock.Unlock();
    // expected-error@+1 {{writing variable 'balance_' requires holding mutex 'mu_' exclusively}}
    balance_ = 2;
  }

  // A field touched inside a stretch without the lock.
  void RefusedInsideUnlocked() BELMORIC_REQUIRES(mu_) {
    MutexUnlock unlocked(mu_);
    // expected-error@+1 {{writing variable 'balance_' requires holding mutex 'mu_' exclusively}}
    balance_ = 3;
  }

  // A wait predicate that does not state the lock it reads under.
  void RefusedPredicate() {
    MutexLock lock(mu_);
    // expected-error@+1 {{reading variable 'balance_' requires holding mutex 'mu_'}}
    changed_.Wait(mu_, [this] { return balance_ > 0; });
  }

  // A condition wait without the lock.
  void RefusedWait() {
    // expected-error@+1 {{calling function 'Wait' requires holding mutex 'mu_' exclusively}}
    changed_.Wait(mu_);
  }

  // A clock wait without the lock.
  bool RefusedClockWait(MonoClock::time_point deadline) {
    // expected-error@+1 {{calling function 'WaitUntil<}}
    return Monotonic().WaitUntil(mu_, changed_, deadline,
                                 [this]() BELMORIC_REQUIRES(mu_) { return balance_ > 0; });
  }

  // A field written under a reader's lock.
  void RefusedReaderWrite() {
    ReaderLock lock(limits_mu_);
    // expected-error@+1 {{variable 'limit_' requires holding mutex 'limits_mu_' exclusively}}
    limit_ = 0;
  }

  // A signal waker made with the lock it takes already held.
  void RefusedWaker(const Signal& stop) {
    MutexLock lock(mu_);
    // expected-error@+1 {{cannot call function 'SignalWaker' while mutex 'mu_' is held}}
    SignalWaker waker(stop, mu_, changed_);
  }

  // A function returning with a lock it took still held.
  void RefusedHeldAtReturn() {
    mu_.Lock();
    // expected-error@+1 {{mutex 'mu_' is still held at the end of function}}
  }

  // An excluded function called with the lock held.
  void RefusedExcludedCall() {
    MutexLock lock(mu_);
    // expected-error@+1 {{cannot call function 'Deposit' while mutex 'mu_' is held}}
    Deposit(1);
  }

  // A field touched before a deferred lock is taken.
  void RefusedBeforeDeferredLock() {
    MutexLock lock(mu_, std::defer_lock);
    // expected-error@+1 {{writing variable 'balance_' requires holding mutex 'mu_' exclusively}}
    balance_ = 4;
    lock.Lock();
  }

 private:
  void AddLocked(int amount) BELMORIC_REQUIRES(mu_) { balance_ += amount; }

  Mutex mu_;
  CondVar changed_;
  int balance_ BELMORIC_GUARDED_BY(mu_) = 0;
  SharedMutex limits_mu_;
  int limit_ BELMORIC_GUARDED_BY(limits_mu_) = 0;
};

// An entry of a ledger, guarded by the ledger's lock, which the entry knows by a name of its own.
struct Entry {
  explicit Entry(Mutex& ledger_lock) : guard(ledger_lock) {}

  Mutex& guard;
  int value BELMORIC_GUARDED_BY(guard) = 0;
};

class Ledger {
 public:
  void Post(Entry& entry) {
    MutexLock lock(mu_);
    entry.guard.AssertHeld();
    entry.value += 1;
  }

  // The entry's name for the lock, not asserted.
  void RefusedUnassertedEntry(Entry& entry) {
    MutexLock lock(mu_);
    // expected-error@+1 {{writing variable 'value' requires holding mutex 'entry.guard'}}
    entry.value = 1;
  }

  // An assertion holds until the lock is released under the name asserted.
  void RefusedAfterAssertedRelease(Entry& entry) {
    {
      MutexLock lock(entry.guard);
      entry.guard.AssertHeld();
    }
    // expected-error@+1 {{writing variable 'value' requires holding mutex 'entry.guard'}}
    entry.value = 2;
  }

 private:
  Mutex mu_;
};

}  // namespace
}  // namespace belmoric::base
