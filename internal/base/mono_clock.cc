#include "internal/base/mono_clock.h"

#include <atomic>
#include <map>
#include <thread>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::base {
namespace {

using Steady = std::chrono::steady_clock;

// Fires the timers of the real clock on one thread, which lives from the first timer until
// static destruction stops and joins it.
class TimerThread {
 public:
  TimerThread()
      : thread_([this] {
          NameCurrentThread("mono-timers");
          Run();
        }) {}

  ~TimerThread() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.NotifyAll();
    thread_.join();
  }

  std::uint64_t Add(Steady::time_point when, std::function<void()> callback) {
    MutexLock lock(mu_);
    std::uint64_t id = next_id_++;
    auto it = queue_.emplace(when, id);
    entries_.emplace(id, Entry{std::move(callback), it});
    // A deadline at or after the one the thread sleeps until is found when it wakes for that one:
    // waking it now would cost a system call (and on a virtual machine an interrupt) for every
    // request that arms a time-out, which it nearly always cancels.
    if (when < wakes_at_) cv_.NotifyAll();
    return id;
  }

  // A cancelled timer does not wake the thread: if it slept until that one, it wakes once for
  // nothing and sleeps again until the next.
  bool Cancel(std::uint64_t id) {
    MutexLock lock(mu_);
    auto found = entries_.find(id);
    if (found != entries_.end()) {
      queue_.erase(found->second.position);
      entries_.erase(found);
      return true;
    }
    if (running_ == id && std::this_thread::get_id() != thread_.get_id()) {
      cv_.Wait(mu_, [&]() BELMORIC_REQUIRES(mu_) { return running_ != id; });
    }
    return false;
  }

 private:
  struct Entry {
    std::function<void()> callback;
    std::multimap<Steady::time_point, std::uint64_t>::iterator position;
  };

  void Run() {
    MutexLock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        SleepLocked(Steady::time_point::max());
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be cancelled and freed while we wait.
      const Steady::time_point due = first->first;
      if (due > Steady::now()) {
        SleepLocked(due);
        continue;
      }
      std::uint64_t id = first->second;
      queue_.erase(first);
      auto entry = entries_.find(id);
      std::function<void()> callback = std::move(entry->second.callback);
      entries_.erase(entry);
      running_ = id;
      lock.Unlock();
      try {
        callback();
      } catch (...) {
        // A timer callback must not take the timer thread down with it.
      }
      callback = nullptr;
      lock.Lock();
      running_ = 0;
      cv_.NotifyAll();
    }
  }

  // Until `until` (max: until notified), or until a timer due earlier is added.
  void SleepLocked(Steady::time_point until) BELMORIC_REQUIRES(mu_) {
    wakes_at_ = until;
    if (until == Steady::time_point::max()) {
      cv_.Wait(mu_);
    } else {
      // The real clock's own thread sleeps in real time.
      NativeLock lock(mu_);
      cv_.native().wait_until(lock.get(), until);
    }
    wakes_at_ = Steady::time_point::min();
  }

  Mutex mu_;
  CondVar cv_;
  std::multimap<Steady::time_point, std::uint64_t> queue_ BELMORIC_GUARDED_BY(mu_);
  std::map<std::uint64_t, Entry> entries_ BELMORIC_GUARDED_BY(mu_);
  std::uint64_t next_id_ BELMORIC_GUARDED_BY(mu_) = 1;
  std::uint64_t running_ BELMORIC_GUARDED_BY(mu_) = 0;
  // When the thread's sleep ends by itself; min while it is awake, and sees the queue before it
  // sleeps again.
  Steady::time_point wakes_at_ BELMORIC_GUARDED_BY(mu_) = Steady::time_point::min();
  bool stopping_ BELMORIC_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

class RealClock final : public MonoClock {
 public:
  time_point Now() const override { return Steady::now(); }

  std::uint64_t ScheduleAt(time_point when, std::function<void()> callback) override {
    return Timers().Add(when, std::move(callback));
  }

  bool Cancel(std::uint64_t id) override { return Timers().Cancel(id); }

 protected:
  bool WaitUntilImpl(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     time_point deadline, ReadyRef ready) override {
    return cv.wait_until(lock, deadline, ready);
  }

 private:
  static TimerThread& Timers() {
    static TimerThread timers;
    return timers;
  }
};

std::atomic<MonoClock*> installed{nullptr};

}  // namespace

MonoClock::time_point MonoClock::After(std::chrono::nanoseconds timeout) const {
  const time_point now = Now();
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  if (std::chrono::duration_cast<duration>(timeout) >= time_point::max() - now) {
    return time_point::max();
  }
  return now + std::chrono::duration_cast<duration>(timeout);
}

MonoClock& RealMonotonic() {
  static RealClock clock;
  return clock;
}

MonoClock& Monotonic() {
  MonoClock* clock = installed.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : RealMonotonic();
}

MonoClock* SetMonotonic(MonoClock* clock) {
  return installed.exchange(clock, std::memory_order_acq_rel);
}

}  // namespace belmoric::base
