/*
 * Exercises the annotated mutexes, their scoped holders and the condition variable from real
 * threads, since it takes a second thread to show what a lock keeps out. Exclusive locks are
 * probed with FreeForOthers, and builds with assertions also compare the per-thread holder record
 * with what the test has just locked. The condition waits run through GuardedFlag, a small monitor
 * whose flag is waited for plainly, with a deadline on either clock, or together with a stop
 * signal. Those tests start a waiter, then set the flag, advance simulated time or close the
 * signal, and read the result only once the waiter has delivered it.
 */
#include "internal/base/mutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mono_clock.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/base/testing/simulated_wall_clock.h"

namespace belmoric::base {
namespace {

using namespace std::chrono_literals;

// Whether another thread can take `mu` now.
bool FreeForOthers(Mutex& mu) {
  // A plain bool is enough: the join orders the other thread's write before the read below.
  bool taken = false;
  // The probe needs a thread of its own, because try_lock on a std::mutex that the calling thread
  // already holds is undefined behaviour.
  std::thread other([&] {
    if (mu.TryLock()) {
      taken = true;
      mu.Unlock();
    }
  });
  other.join();
  return taken;
}

TEST(MutexTest, ScopedLocksHoldTheMutexExactlyWhileTheySay) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(FreeForOthers(mu)) << "locked";
    lock.Unlock();
    EXPECT_TRUE(FreeForOthers(mu)) << "unlocked in scope";
    lock.Lock();
    EXPECT_FALSE(FreeForOthers(mu)) << "locked again";
    {
      // This works on `mu` directly, so `lock` still counts itself as holding. That is true again
      // by the time `lock` is next used, because the inner scope ends by retaking the mutex.
      MutexUnlock unlocked(mu);
      EXPECT_TRUE(FreeForOthers(mu)) << "inside MutexUnlock";
    }
    EXPECT_FALSE(FreeForOthers(mu)) << "after MutexUnlock";
  }
  EXPECT_TRUE(FreeForOthers(mu)) << "after the scope";
  {
    MutexLock lock(mu);
    // Clears held_, so the destructor leaves the mutex alone; unlocking a std::mutex that is not
    // held would be undefined behaviour.
    lock.Unlock();
  }
  EXPECT_TRUE(FreeForOthers(mu)) << "a scope that ended unlocked unlocks nothing more";
  {
    MutexLock lock(mu, std::defer_lock);
    EXPECT_TRUE(FreeForOthers(mu)) << "deferred";
    lock.Lock();
    EXPECT_FALSE(FreeForOthers(mu)) << "locked after deferring";
  }
  EXPECT_TRUE(FreeForOthers(mu)) << "after the deferred scope";
}

TEST(MutexTest, DualLockTakesTwoMutexesInEitherOrderWithoutDeadlock) {
  Mutex a;
  Mutex b;
  int moved = 0;
  constexpr int kRounds = 5000;
  // The two threads name the same mutexes in opposite order, the pattern that deadlocks when each
  // takes its first and waits for its second. std::lock avoids that, and many rounds make it
  // likely that the threads collide.
  auto mover = [&](Mutex& first, Mutex& second) {
    for (int i = 0; i < kRounds; ++i) {
      DualMutexLock both(first, second);
      // Not atomic: each thread holds both mutexes around the increment. Were they not exclusive,
      // lost updates could leave the total short of 2 * 5000 = 10000.
      ++moved;
    }
  };
  std::thread forward(mover, std::ref(a), std::ref(b));
  std::thread backward(mover, std::ref(b), std::ref(a));
  forward.join();
  backward.join();
  EXPECT_EQ(moved, 2 * kRounds);
  EXPECT_TRUE(FreeForOthers(a));
  EXPECT_TRUE(FreeForOthers(b));
}

#ifndef NDEBUG
TEST(MutexTest, TheHolderRecordNamesExactlyTheMutexesTheCallingThreadHolds) {
  using mutex_internal::HeldByThisThread;
  Mutex mu;
  Mutex other;
  EXPECT_FALSE(HeldByThisThread(&mu)) << "never locked";
  {
    MutexLock lock(mu);
    EXPECT_TRUE(HeldByThisThread(&mu)) << "locked";
    EXPECT_FALSE(HeldByThisThread(&other)) << "another mutex";
    {
      MutexUnlock unlocked(mu);
      EXPECT_FALSE(HeldByThisThread(&mu)) << "inside MutexUnlock";
    }
    EXPECT_TRUE(HeldByThisThread(&mu)) << "after MutexUnlock";
    bool held_elsewhere = true;
    // A new thread has recorded no locks, so it must get false while this thread still holds `mu`.
    // The join in the same statement finishes the write before the result is read.
    std::thread([&] { held_elsewhere = HeldByThisThread(&mu); }).join();
    EXPECT_FALSE(held_elsewhere) << "on a thread that does not hold it";
    lock.Unlock();
    EXPECT_FALSE(HeldByThisThread(&mu)) << "unlocked in scope";
  }
  {
    MutexLock lock(mu, std::defer_lock);
    EXPECT_FALSE(HeldByThisThread(&mu)) << "deferred";
  }
  {
    DualMutexLock both(mu, other);
    EXPECT_TRUE(HeldByThisThread(&mu) && HeldByThisThread(&other)) << "both of a DualMutexLock";
  }
  EXPECT_FALSE(HeldByThisThread(&mu) || HeldByThisThread(&other)) << "after a DualMutexLock";
  // Fatal on failure, so that the Unlock below cannot run on a mutex that was not taken.
  ASSERT_TRUE(mu.TryLock());
  EXPECT_TRUE(HeldByThisThread(&mu)) << "taken by TryLock";
  mu.Unlock();
  EXPECT_FALSE(HeldByThisThread(&mu)) << "after Unlock";
}

// A condition wait lets go of the mutex and takes it again underneath, where no Lock or Unlock
// sees it: another thread that takes and releases the mutex meanwhile must not erase the waiter's
// holding, in the predicate or after the wait.
TEST(MutexTest, AConditionWaitKeepsTheWaitersHoldingThroughAnotherThreadsLock) {
  using mutex_internal::HeldByThisThread;
  Mutex mu;
  CondVar changed;
  bool other_held = false;
  bool go = false;
  std::vector<bool> held_in_predicate;
  std::thread other;
  {
    MutexLock lock(mu);
    // It gets the mutex only once the wait below has let go of it.
    other = std::thread([&] {
      MutexLock lock(mu);
      other_held = HeldByThisThread(&mu);
      go = true;
      // Notified with `mu` still held, so the waiter can find `go` true only after this thread has
      // recorded both its lock and its unlock. That is the moment at which the waiter's own record
      // must be intact.
      changed.NotifyAll();
    });
    // This thread has held `mu` since before the other one started, so the first run of the
    // predicate finds `go` false and the wait has to sleep. It runs again on waking, which gives
    // at least two entries.
    changed.Wait(mu, [&]() BELMORIC_REQUIRES(mu) {
      held_in_predicate.push_back(HeldByThisThread(&mu));
      return go;
    });
    EXPECT_TRUE(HeldByThisThread(&mu)) << "after the wait";
  }
  other.join();
  EXPECT_TRUE(other_held);
  EXPECT_GE(held_in_predicate.size(), 2u) << "the predicate ran before and after the sleep";
  EXPECT_EQ(std::count(held_in_predicate.begin(), held_in_predicate.end(), false), 0);
  EXPECT_FALSE(HeldByThisThread(&mu));
}

TEST(MutexDeathTest, AssertHeldEndsTheProcessOnAThreadThatDoesNotHoldTheMutex) {
  // In this style the child process runs the test binary afresh instead of just continuing after a
  // fork, which suits a statement that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Mutex mu;
  EXPECT_DEATH(mu.AssertHeld(), "AssertHeld on a thread that does not hold it");
  // Here the mutex is held, but by another thread, and `locked` makes sure of that before the
  // assertion runs. The process must therefore end because of who holds the mutex. The lines after
  // the assertion are reached only if it wrongly returns, and let the holder finish.
  EXPECT_DEATH(
      {
        Signal locked;
        Signal done;
        std::thread holder([&] {
          MutexLock lock(mu);
          locked.Close();
          done.Wait();
        });
        locked.Wait();
        mu.AssertHeld();
        done.Close();
        holder.join();
      },
      "AssertHeld on a thread that does not hold it");
  {
    MutexLock lock(mu);
    mu.AssertHeld();
  }
}
#endif

TEST(MutexTest, ReadersShareTheLock) {
  SharedMutex mu;
  Signal second_reader_in;
  // Joined only after the first reader's hold has ended, so that a lock which did not share would
  // fail the bounded wait below instead of hanging the join.
  std::thread reader;
  {
    ReaderLock first(mu);
    reader = std::thread([&] {
      ReaderLock lock(mu);
      second_reader_in.Close();
    });
    EXPECT_TRUE(second_reader_in.WaitFor(30s)) << "a second reader waits for the first";
  }
  reader.join();
}

// A flag guarded by a Mutex, waited for by the waits written for Mutex and CondVar.
class GuardedFlag {
 public:
  void Set() {
    {
      MutexLock lock(mu_);
      set_ = true;
    }
    // Notifying after the unlock spares a woken waiter from blocking on a mutex the setter still
    // holds. No wake-up is lost: set_ changes under mu_, so a waiter either sees it in its
    // predicate or is already asleep.
    changed_.NotifyAll();
  }

  // Whether it found the flag set when the wait ended.
  bool Wait() {
    MutexLock lock(mu_);
    ++waiting_;
    // Meant for a WaitForWaiter that is already asleep on the count. It cannot look at waiting_
    // until the wait below has let go of mu_.
    changed_.NotifyAll();
    changed_.Wait(mu_, [this]() BELMORIC_REQUIRES(mu_) { return set_; });
    --waiting_;
    return set_;
  }

  // Whether a Wait is asleep on the flag, within `limit`: seen under the lock, which that Wait
  // lets go of only to sleep.
  bool WaitForWaiter(std::chrono::seconds limit) {
    MutexLock lock(mu_);
    return testing::WaitBounded(changed_, mu_, limit,
                                [this]() BELMORIC_REQUIRES(mu_) { return waiting_ > 0; });
  }

  bool WaitUntil(MonoClock::time_point deadline) {
    MutexLock lock(mu_);
    return Monotonic().WaitUntil(mu_, changed_, deadline,
                                 [this]() BELMORIC_REQUIRES(mu_) { return set_; });
  }

  bool WaitUntil(const Clock& wall, Clock::time_point deadline) {
    MutexLock lock(mu_);
    return wall.WaitUntil(mu_, changed_, deadline,
                          [this]() BELMORIC_REQUIRES(mu_) { return set_; });
  }

  // Until set or `stop` closes; whether it was set.
  bool WaitOrStop(const Signal& stop) {
    // Declared before the lock, so mu_ is not held while the waker is constructed or destroyed. It
    // is needed because nothing else here notifies changed_ when `stop` closes.
    SignalWaker waker(stop, mu_, changed_);
    MutexLock lock(mu_);
    changed_.Wait(mu_, [&]() BELMORIC_REQUIRES(mu_) { return set_ || stop.IsClosed(); });
    // The flag wins when both have happened: true even if `stop` has closed too.
    return set_;
  }

 private:
  Mutex mu_;
  // Serves two conditions, the flag and the waiter count, so notifications go to all: a single one
  // could wake a thread waiting for the other condition and be lost.
  CondVar changed_;
  bool set_ BELMORIC_GUARDED_BY(mu_) = false;
  int waiting_ BELMORIC_GUARDED_BY(mu_) = 0;
};

// The simulated time is a base class, so it is set up before the members and outlives them. tasks_
// is declared last and is therefore destroyed first, while the flag that its tasks use still
// exists.
class GuardedFlagTest : public ::testing::Test, protected testing::SimulatedTime {
 protected:
  GuardedFlag flag_;
  TaskGroup tasks_;
};

TEST_F(GuardedFlagTest, ConditionWaitEndsWhenTheFlagIsSet) {
  // Shared with the waiter: a wait that never ends cannot be joined, so the test leaves its task
  // unjoined then and fails by name instead of hanging. The bounds are real time, which the
  // simulated clock does not hold back.
  auto flag = std::make_shared<GuardedFlag>();
  auto found_set = std::make_shared<std::promise<bool>>();
  std::future<bool> result = found_set->get_future();
  auto waiter = std::make_unique<TaskGroup>();
  waiter->Go("waiter", [flag, found_set] { found_set->set_value(flag->Wait()); });
  // Set any earlier, the flag would be found at once and no wake-up would be tested. The outcome
  // is only stored here, because returning now would destroy the group while its task may still be
  // waiting.
  const bool asleep = flag->WaitForWaiter(30s);
  flag->Set();
  const bool ended = result.wait_for(30s) == std::future_status::ready;
  // Gives up the pointer without destroying the group, so the flag and promise its task captured
  // stay alive for a waiter that may still be running.
  if (!ended) (void)waiter.release();
  EXPECT_TRUE(asleep) << "the waiter never went to sleep on the flag";
  ASSERT_TRUE(ended) << "the wait did not end when the flag was set";
  EXPECT_TRUE(result.get()) << "the wait ended before the flag was set";
}

TEST_F(GuardedFlagTest, ClockWaitsEndAtTheirDeadlineOrWhenTheFlagIsSet) {
  testing::SimulatedWallClock wall(clock(), Clock::time_point(std::chrono::hours(500000)));
  // Optional, so that an expected false is told apart from a waiter that stored nothing.
  std::optional<bool> mono_result;
  std::optional<bool> wall_result;
  tasks_.Go("mono waiter", [&] { mono_result = flag_.WaitUntil(Monotonic().After(5s)); });
  // The waiter must have its deadline in place before time moves. Were Advance to run first,
  // After(5s) would count from the later time and the single step of 5s would not reach it.
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(5s);
  tasks_.Wait();
  EXPECT_EQ(mono_result, false);

  tasks_.Go("wall waiter", [&] { wall_result = flag_.WaitUntil(wall, wall.Now() + 1h); });
  tasks_.Go("mono waiter", [&] { mono_result = flag_.WaitUntil(Monotonic().After(1h)); });
  // Both waiters are pending and time stands still from here, so true can come only from Set,
  // whose one notification has to reach them both.
  ASSERT_TRUE(clock().WaitForPending(2));
  flag_.Set();
  tasks_.Wait();
  EXPECT_EQ(mono_result, true);
  EXPECT_EQ(wall_result, true);
}

TEST_F(GuardedFlagTest, SignalWakerEndsAConditionWaitWhenItsSignalCloses) {
  Signal stop;
  std::optional<bool> result;
  tasks_.Go("waiter", [&] { result = flag_.WaitOrStop(stop); });
  // May run before the waiter has gone to sleep or after. Both orders end the wait, since the
  // predicate looks at the signal itself.
  stop.Close();
  tasks_.Wait();
  EXPECT_EQ(result, false);
}

}  // namespace
}  // namespace belmoric::base
