#include "internal/base/signal.h"

#include <memory>
#include <vector>

#include "internal/base/mono_clock.h"

namespace belmoric::base {

bool Signal::Close() {
  std::map<CallbackId, Callback> callbacks;
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    running_callbacks_ = true;
    closing_thread_ = std::this_thread::get_id();
    callbacks.swap(callbacks_);
  }
  cv_.NotifyAll();
  for (auto& [id, callback] : callbacks)
    callback();
  {
    MutexLock lock(mu_);
    running_callbacks_ = false;
  }
  cv_.NotifyAll();
  return true;
}

bool Signal::IsClosed() const {
  MutexLock lock(mu_);
  return closed_;
}

void Signal::Wait() const {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [this]() BELMORIC_REQUIRES(mu_) { return closed_; });
}

bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  return WaitUntil(Monotonic().After(timeout));
}

bool Signal::WaitUntil(MonoClock::time_point deadline) const {
  MutexLock lock(mu_);
  return Monotonic().WaitUntil(mu_, cv_, deadline,
                               [this]() BELMORIC_REQUIRES(mu_) { return closed_; });
}

Signal::CallbackId Signal::OnClose(Callback callback) const {
  {
    MutexLock lock(mu_);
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
  MutexLock lock(mu_);
  if (callbacks_.erase(id) > 0) return true;
  if (running_callbacks_ && closing_thread_ != std::this_thread::get_id()) {
    cv_.Wait(mu_, [this]() BELMORIC_REQUIRES(mu_) { return !running_callbacks_; });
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
  if (id_ != 0) signal_.RemoveOnClose(id_);
}

std::optional<std::size_t> WaitAny(std::initializer_list<const Signal*> signals,
                                   MonoClock::time_point deadline) {
  Mutex mu;
  CondVar cv;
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
  MutexLock lock(mu);
  Monotonic().WaitUntil(mu, cv, deadline, first_closed);
  return closed;
}

}  // namespace belmoric::base
