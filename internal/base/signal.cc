/*
 * A closed flag under a mutex, with a condition variable for waiters and a map of callbacks. Close
 * sets the flag and takes the map in one locked step, while OnClose, under the same lock, either
 * adds to the map before that or sees the flag and runs its callback itself, so no callback is
 * lost. SignalWaker passes a close on to another condition variable, and WaitAny uses one waker
 * per signal.
 */
#include "internal/base/signal.h"

#include <memory>
#include <vector>

#include "internal/base/mono_clock.h"

namespace belmoric::base {

bool Signal::Close() {
  std::map<CallbackId, Callback> callbacks;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    running_callbacks_ = true;
    closing_thread_ = std::this_thread::get_id();
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  // Runs without mu_, so a callback may call back into this signal.
  for (auto& [id, callback] : callbacks)
    callback();
  {
    std::lock_guard lock(mu_);
    running_callbacks_ = false;
  }
  // Wakes the threads in RemoveOnClose that wait for running_callbacks_ to fall.
  cv_.notify_all();
  return true;
}

bool Signal::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  return WaitUntil(Monotonic().After(timeout));
}

bool Signal::WaitUntil(MonoClock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return Monotonic().WaitUntil(lock, cv_, deadline, [this] { return closed_; });
}

Signal::CallbackId Signal::OnClose(Callback callback) const {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

bool Signal::RemoveOnClose(CallbackId id) const {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) return true;
  // Close has emptied the map, so a missing id may be one still running. The closing thread must
  // not wait here: a callback that removes itself would wait for its own return.
  if (running_callbacks_ && closing_thread_ != std::this_thread::get_id()) {
    cv_.wait(lock, [this] { return !running_callbacks_; });
  }
  return false;
}

SignalWaker::SignalWaker(const Signal& signal, std::mutex& mu, std::condition_variable& cv)
    : signal_(signal), id_(signal.OnClose([&mu, &cv] {
        { std::lock_guard lock(mu); }
        cv.notify_all();
      })) {}

SignalWaker::SignalWaker(const Signal& signal, Mutex& mu, CondVar& cv)
    : signal_(signal), id_(signal.OnClose([&mu, &cv] {
        { MutexLock lock(mu); }
        cv.NotifyAll();
      })) {}

SignalWaker::~SignalWaker() {
  // With id 0 the callback already ran in the constructor and nothing is registered.
  if (id_ != 0) signal_.RemoveOnClose(id_);
}

std::optional<std::size_t> WaitAny(std::initializer_list<const Signal*> signals,
                                   MonoClock::time_point deadline) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<SignalWaker>> wakers;
  wakers.reserve(signals.size());
  for (const Signal* signal : signals) {
    wakers.push_back(std::make_unique<SignalWaker>(*signal, mu, cv));
  }
  std::optional<std::size_t> closed;
  auto first_closed = [&] {
    std::size_t index = 0;
    for (const Signal* signal : signals) {
      if (signal->IsClosed()) {
        closed = index;
        return true;
      }
      ++index;
    }
    return false;
  };
  // Taken after the wakers are built, since one on a closed signal locks mu at once. Being the
  // last local, it is released before the wakers are destroyed, which may wait for a callback that
  // needs mu.
  std::unique_lock lock(mu);
  Monotonic().WaitUntil(lock, cv, deadline, first_closed);
  return closed;
}

}  // namespace belmoric::base
