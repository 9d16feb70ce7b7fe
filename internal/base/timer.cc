#include "internal/base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace belmoric::base {
namespace {

using Clock = std::chrono::steady_clock;

// The one thread that fires every timer of the process; it lives from the first timer until
// static destruction, which stops and joins it.
class TimerThread {
 public:
  static TimerThread& Instance() {
    static TimerThread instance;
    return instance;
  }

  std::uint64_t Add(Clock::time_point when, std::function<void()> callback) {
    std::lock_guard lock(mu_);
    std::uint64_t id = next_id_++;
    auto it = queue_.emplace(when, id);
    entries_.emplace(id, Entry{std::move(callback), it});
    if (queue_.begin() == it) cv_.notify_all();
    return id;
  }

  bool Cancel(std::uint64_t id) {
    std::unique_lock lock(mu_);
    auto found = entries_.find(id);
    if (found != entries_.end()) {
      queue_.erase(found->second.position);
      entries_.erase(found);
      return true;
    }
    if (running_ == id && std::this_thread::get_id() != thread_.get_id()) {
      cv_.wait(lock, [&] { return running_ != id; });
    }
    return false;
  }

  ~TimerThread() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  struct Entry {
    std::function<void()> callback;
    std::multimap<Clock::time_point, std::uint64_t>::iterator position;
  };

  TimerThread() : thread_([this] { Run(); }) {}

  void Run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be cancelled and freed while we wait.
      const Clock::time_point due = first->first;
      if (due > Clock::now()) {
        cv_.wait_until(lock, due);
        continue;
      }
      std::uint64_t id = first->second;
      queue_.erase(first);
      auto entry = entries_.find(id);
      std::function<void()> callback = std::move(entry->second.callback);
      entries_.erase(entry);
      running_ = id;
      lock.unlock();
      try {
        callback();
      } catch (...) {
        // A timer callback must not take the timer thread down with it.
      }
      callback = nullptr;
      lock.lock();
      running_ = 0;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::uint64_t> queue_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

bool Timer::Stop() {
  if (id_ == 0) return false;
  std::uint64_t id = std::exchange(id_, 0);
  return TimerThread::Instance().Cancel(id);
}

Timer AfterFunc(std::chrono::nanoseconds delay, std::function<void()> callback) {
  return AfterFuncAt(Clock::now() + delay, std::move(callback));
}

Timer AfterFuncAt(Clock::time_point when, std::function<void()> callback) {
  return Timer(TimerThread::Instance().Add(when, std::move(callback)));
}

}  // namespace belmoric::base
