#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/mono_clock.h"

namespace belmoric::base::testing {

// A monotonic clock that moves only when the test advances it.
//
// Advancing walks through every timer and timed wait due by the new time in deadline order: the
// clock stands at each one's deadline while its timer callback runs (on the advancing thread) or
// while its waiter wakes and re-checks, and the next one is taken only after that waiter has left
// its wait. A waiter whose condition comes true earlier leaves without the clock moving.
class SimulatedClock final : public MonoClock {
 public:
  SimulatedClock();
  ~SimulatedClock() override;

  time_point Now() const override;
  std::uint64_t ScheduleAt(time_point when, std::function<void()> callback) override;
  bool Cancel(std::uint64_t id) override;

  void Advance(std::chrono::nanoseconds step);
  void AdvanceTo(time_point target);

  // Timers and timed waits not yet due.
  std::size_t Pending() const;
  // The earliest pending deadline.
  std::optional<time_point> NextDeadline() const;

  // Waits, in real time and at most `limit`, until at least `count` timers and timed waits are
  // pending: how a test knows that the code under test has armed what it is about to advance
  // past. False when the limit passed first.
  bool WaitForPending(std::size_t count,
                      std::chrono::nanoseconds limit = std::chrono::seconds(30)) const;
  // As WaitForPending, for a timer or timed wait due exactly at `when`: for code that has other
  // timed waits pending at the same time.
  bool WaitForDeadline(time_point when,
                       std::chrono::nanoseconds limit = std::chrono::seconds(30)) const;

  // Steps the clock from one pending deadline to the next, while the next is at most `reach`
  // ahead, until `done()` holds: how a test drives a chain of timed waits that each arm the next
  // (a retry's pauses, a drain's quiet spells) without knowing how many there are or how long
  // each is. A deadline further ahead stays pending, so that the timers of everything else keep
  // their place. Between the steps it waits in real time for a deadline within reach, checking
  // `done()` every millisecond; false when `done()` still does not hold after `limit` of real time.
  bool AdvanceUntil(const std::function<bool()>& done, std::chrono::nanoseconds reach,
                    std::chrono::nanoseconds limit = std::chrono::seconds(30));

  // Runs `call` on a thread of its own and waits for it to return, in real time and at most
  // `limit`, while the clock stands still: how a test shows that a call ends at once, waiting for
  // no timer or timed wait. False when it did not return by then; the clock then moves on, a day
  // at a time, until it does, so that a call held by a timed wait fails the test instead of
  // hanging it. A call held by anything else is the caller's to release.
  bool ReturnsWithoutTimePassing(const std::function<void()>& call,
                                 std::chrono::nanoseconds limit = std::chrono::seconds(30));

 protected:
  bool WaitUntilImpl(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     time_point deadline, ReadyRef ready) override;

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
    bool woken = false;      // guarded by *mu
    bool notifying = false;  // guarded by the clock's mu_
    bool left = false;       // guarded by the clock's mu_
  };
  struct Entry {
    std::function<void()> callback;  // a timer
    std::shared_ptr<Waiter> waiter;  // or a timed wait
  };
  using Key = std::pair<time_point, std::uint64_t>;

  std::uint64_t AddLocked(time_point when, Entry entry);

  mutable std::mutex mu_;
  // Signals every change of the entries and every waiter's or callback's progress.
  mutable std::condition_variable changed_;
  time_point now_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_ = 0;
  std::thread::id running_thread_;
  std::map<Key, Entry> entries_;
  std::map<std::uint64_t, time_point> deadlines_;
};

// Installs a clock as the process's monotonic clock for the lifetime of this object.
class ScopedMonotonic {
 public:
  explicit ScopedMonotonic(MonoClock& clock) : previous_(SetMonotonic(&clock)) {}
  ~ScopedMonotonic() { SetMonotonic(previous_); }
  ScopedMonotonic(const ScopedMonotonic&) = delete;
  ScopedMonotonic& operator=(const ScopedMonotonic&) = delete;

 private:
  MonoClock* previous_;
};

// A simulated clock installed for the lifetime of the fixture: the usual member of a timed test.
class SimulatedTime {
 public:
  SimulatedClock& clock() { return clock_; }
  void Advance(std::chrono::nanoseconds step) { clock_.Advance(step); }

 private:
  SimulatedClock clock_;
  ScopedMonotonic installed_{clock_};
};

}  // namespace belmoric::base::testing
