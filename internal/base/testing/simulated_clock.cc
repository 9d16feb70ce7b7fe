#include "internal/base/testing/simulated_clock.h"

#include <algorithm>
#include <future>
#include <thread>

#include "internal/base/task_group.h"

namespace belmoric::base::testing {

// An arbitrary start far from zero, so that code treating the zero time point specially, or
// subtracting an interval from now, behaves as it would on a machine that has been up a while.
SimulatedClock::SimulatedClock() : now_(std::chrono::hours(1000)) {}

SimulatedClock::~SimulatedClock() = default;

MonoClock::time_point SimulatedClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::uint64_t SimulatedClock::AddLocked(time_point when, Entry entry) {
  std::uint64_t id = next_id_++;
  entries_.emplace(Key{when, id}, std::move(entry));
  deadlines_.emplace(id, when);
  changed_.notify_all();
  return id;
}

std::uint64_t SimulatedClock::ScheduleAt(time_point when, std::function<void()> callback) {
  std::lock_guard lock(mu_);
  return AddLocked(when, Entry{std::move(callback), nullptr});
}

bool SimulatedClock::Cancel(std::uint64_t id) {
  std::unique_lock lock(mu_);
  auto found = deadlines_.find(id);
  if (found != deadlines_.end()) {
    entries_.erase(Key{found->second, id});
    deadlines_.erase(found);
    changed_.notify_all();
    return true;
  }
  // A callback cancelling its own timer must not wait for itself.
  if (running_ == id && running_thread_ != std::this_thread::get_id()) {
    changed_.wait(lock, [&] { return running_ != id; });
  }
  return false;
}

bool SimulatedClock::WaitUntilImpl(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                   time_point deadline, ReadyRef ready) {
  if (ready()) return true;
  auto waiter = std::make_shared<Waiter>(Waiter{lock.mutex(), &cv});
  std::uint64_t id;
  {
    std::lock_guard clock_lock(mu_);
    if (now_ >= deadline) return false;
    id = AddLocked(deadline, Entry{nullptr, waiter});
  }
  // The caller's lock is held from the registration until the wait releases it, and Advance
  // takes that lock to wake us, so the wake-up cannot fall in between.
  cv.wait(lock, [&] { return ready() || waiter->woken; });

  std::unique_lock clock_lock(mu_);
  auto found = deadlines_.find(id);
  if (found != deadlines_.end()) {
    entries_.erase(Key{found->second, id});
    deadlines_.erase(found);
    changed_.notify_all();
  } else if (!waiter->woken) {
    // Advance has taken us off the list and is about to wake us: let it, or it would wait for a
    // lock we hold.
    clock_lock.unlock();
    cv.wait(lock, [&] { return waiter->woken; });
    clock_lock.lock();
  }
  changed_.wait(clock_lock, [&] { return !waiter->notifying; });
  clock_lock.unlock();
  // Decided before Advance may move on: a waiter woken by the clock sees it at its deadline.
  const bool result = ready();
  clock_lock.lock();
  waiter->left = true;
  changed_.notify_all();
  return result;
}

void SimulatedClock::Advance(std::chrono::nanoseconds step) {
  time_point target;
  {
    std::lock_guard lock(mu_);
    target = now_ + std::chrono::duration_cast<duration>(step);
  }
  AdvanceTo(target);
}

void SimulatedClock::AdvanceTo(time_point target) {
  std::unique_lock lock(mu_);
  while (!entries_.empty() && entries_.begin()->first.first <= target) {
    auto first = entries_.begin();
    now_ = std::max(now_, first->first.first);
    const std::uint64_t id = first->first.second;
    Entry entry = std::move(first->second);
    entries_.erase(first);
    deadlines_.erase(id);
    changed_.notify_all();
    if (entry.callback) {
      running_ = id;
      running_thread_ = std::this_thread::get_id();
      lock.unlock();
      RunGuarded("simulated clock timer", entry.callback);
      entry.callback = nullptr;
      lock.lock();
      running_ = 0;
      changed_.notify_all();
      continue;
    }
    Waiter& waiter = *entry.waiter;
    waiter.notifying = true;
    lock.unlock();
    {
      std::lock_guard waiter_lock(*waiter.mu);
      waiter.woken = true;
      waiter.cv->notify_all();
    }
    lock.lock();
    waiter.notifying = false;
    changed_.notify_all();
    changed_.wait(lock, [&] { return waiter.left; });
  }
  now_ = std::max(now_, target);
  changed_.notify_all();
}

std::size_t SimulatedClock::Pending() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::optional<MonoClock::time_point> SimulatedClock::NextDeadline() const {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return std::nullopt;
  return entries_.begin()->first.first;
}

bool SimulatedClock::WaitForPending(std::size_t count, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return entries_.size() >= count; });
}

bool SimulatedClock::WaitForDeadline(time_point when, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    auto at = entries_.lower_bound(Key{when, 0});
    return at != entries_.end() && at->first.first == when;
  });
}

bool SimulatedClock::AdvanceUntil(const std::function<bool()>& done, std::chrono::nanoseconds reach,
                                  std::chrono::nanoseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  const auto within_reach = [&] {
    return !entries_.empty() && entries_.begin()->first.first - now_ <= reach;
  };
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::optional<time_point> next;
    {
      std::unique_lock lock(mu_);
      if (changed_.wait_for(lock, std::chrono::milliseconds(1), within_reach)) {
        next = entries_.begin()->first.first;
      }
    }
    if (next) AdvanceTo(*next);
  }
  return true;
}

bool SimulatedClock::ReturnsWithoutTimePassing(const std::function<void()>& call,
                                               std::chrono::nanoseconds limit) {
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread caller([&] {
    call();
    returned.set_value();
  });
  const bool at_once = done.wait_for(limit) == std::future_status::ready;
  // The call may still be arming its wait: advancing until it returns, not just once, lets it out.
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    Advance(std::chrono::hours(24));
  }
  caller.join();
  return at_once;
}

}  // namespace belmoric::base::testing
