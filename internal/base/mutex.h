#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "internal/base/thread_annotations.h"

namespace belmoric::base {

class Mutex;

#ifndef NDEBUG
namespace mutex_internal {

// The Mutexes the calling thread holds, as its own locks and unlocks record them: a condition wait,
// which lets go of the mutex and takes it again underneath, leaves the waiting thread's record as
// it was, and no other thread's record names a mutex that thread does not hold.
void NoteLocked(const Mutex* mu);
void NoteUnlocked(const Mutex* mu);
bool HeldByThisThread(const Mutex* mu);
[[noreturn]] void DieNotHeld(const Mutex* mu);

}  // namespace mutex_internal
#endif

// std::mutex as a lock that clang's thread-safety analysis knows: a field declared
// BELMORIC_GUARDED_BY(mu_) is touched only while mu_ is held, which the analysis checks at every
// access. libstdc++'s mutexes and locks carry no annotations, so the analysis can only follow
// these.
class BELMORIC_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() BELMORIC_ACQUIRE() {
    mu_.lock();
    NoteLocked();
  }
  void Unlock() BELMORIC_RELEASE() {
    NoteUnlocked();
    mu_.unlock();
  }
  bool TryLock() BELMORIC_TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    NoteLocked();
    return true;
  }

  // For code that holds this mutex under another name than the one the analysis knows it by (an
  // object whose fields its owner's lock guards, reached from the owner): from here on the
  // analysis takes it as held. A build with assertions ends the process, with a message, when the
  // calling thread does not hold it.
  void AssertHeld() const BELMORIC_ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    if (!mutex_internal::HeldByThisThread(this)) mutex_internal::DieNotHeld(this);
#endif
  }

 private:
  friend class NativeLock;
  friend class DualMutexLock;

  void NoteLocked() const {
#ifndef NDEBUG
    mutex_internal::NoteLocked(this);
#endif
  }
  void NoteUnlocked() const {
#ifndef NDEBUG
    mutex_internal::NoteUnlocked(this);
#endif
  }

  std::mutex mu_;
};

// std::shared_mutex as an annotated lock: readers hold it shared (ReaderLock), writers
// exclusively (WriterLock).
class BELMORIC_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() BELMORIC_ACQUIRE() { mu_.lock(); }
  void Unlock() BELMORIC_RELEASE() { mu_.unlock(); }
  void LockShared() BELMORIC_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() BELMORIC_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex from construction to destruction, as std::unique_lock does: it can be unlocked
// and locked again in between, and unlocks at the end only if it holds the mutex then.
class BELMORIC_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) BELMORIC_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  // Does not take the mutex yet: Lock() does.
  MutexLock(Mutex& mu, std::defer_lock_t) BELMORIC_EXCLUDES(mu) : mu_(mu), held_(false) {}
  ~MutexLock() BELMORIC_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() BELMORIC_RELEASE() {
    held_ = false;
    mu_.Unlock();
  }
  void Lock() BELMORIC_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds two Mutexes for its lifetime, taken without deadlock whatever order other threads take
// them in (std::scoped_lock of two).
class BELMORIC_SCOPED_CAPABILITY DualMutexLock {
 public:
  DualMutexLock(Mutex& first, Mutex& second) BELMORIC_ACQUIRE(first, second)
      : first_(first), second_(second) {
    std::lock(first_.mu_, second_.mu_);
    first_.NoteLocked();
    second_.NoteLocked();
  }
  ~DualMutexLock() BELMORIC_RELEASE() {
    first_.Unlock();
    second_.Unlock();
  }
  DualMutexLock(const DualMutexLock&) = delete;
  DualMutexLock& operator=(const DualMutexLock&) = delete;

 private:
  Mutex& first_;
  Mutex& second_;
};

// Releases a Mutex that the caller holds for its own lifetime and takes it again at the end: the
// stretch of a locked function that calls out (a callback, a blocking write) without the lock.
class BELMORIC_SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex& mu) BELMORIC_RELEASE(mu) : mu_(mu) { mu_.Unlock(); }
  // Released, to the analysis, is what this object undoes: the release of the constructor.
  ~MutexUnlock() BELMORIC_RELEASE() { mu_.Lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a SharedMutex exclusively for its lifetime.
class BELMORIC_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) BELMORIC_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() BELMORIC_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its lifetime.
class BELMORIC_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) BELMORIC_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() BELMORIC_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A std::unique_lock<std::mutex> over a Mutex that the caller holds, for the waits written for
// the standard types (std::condition_variable, the clocks' WaitUntil). It neither takes nor
// releases the mutex: the wait releases it while it sleeps and holds it again when it returns.
class NativeLock {
 public:
  explicit NativeLock(Mutex& mu) BELMORIC_REQUIRES(mu) : lock_(mu.mu_, std::adopt_lock) {}
  ~NativeLock() { lock_.release(); }
  NativeLock(const NativeLock&) = delete;
  NativeLock& operator=(const NativeLock&) = delete;

  std::unique_lock<std::mutex>& get() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A condition variable for a Mutex: std::condition_variable on the mutex underneath, so that a
// wait costs what it costs on a std::mutex.
//
// A predicate reads what the mutex guards, and the analysis checks a lambda's body on its own:
// give the lambda the requirement, `[this]() BELMORIC_REQUIRES(mu_) { return !queue_.empty(); }`,
// or wait in a loop, `while (queue_.empty()) cv_.Wait(mu_);`.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mu` while asleep, holds it again on return; may wake spuriously.
  void Wait(Mutex& mu) BELMORIC_REQUIRES(mu) {
    NativeLock lock(mu);
    cv_.wait(lock.get());
  }

  // Waits until `ready()`, which runs with `mu` held.
  template <class Ready>
  void Wait(Mutex& mu, Ready&& ready) BELMORIC_REQUIRES(mu) {
    NativeLock lock(mu);
    cv_.wait(lock.get(), ready);
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  // The condition variable underneath, for the waits written for the standard types.
  std::condition_variable& native() { return cv_; }

 private:
  std::condition_variable cv_;
};

}  // namespace belmoric::base
