#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::base {

// A close-once event: the C++ form of a Go channel that is only ever closed.
//
// Waiting is level-triggered: once closed it stays closed. Callbacks registered with OnClose run
// exactly once, on the thread that closes the signal (or at once, when it is already closed).
class Signal {
 public:
  using Callback = std::function<void()>;
  using CallbackId = std::uint64_t;

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal; true only for the call that actually closed it.
  bool Close();
  bool IsClosed() const;

  void Wait() const;
  // True when closed within the time.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  bool WaitUntil(MonoClock::time_point deadline) const;

  // Registers `callback` for the close. Returns 0 when the signal was already closed, in which
  // case the callback has already run on the calling thread.
  CallbackId OnClose(Callback callback) const;

  // Unregisters a callback. True when it was removed before it ran. When it is running on another
  // thread, waits until it has returned, so that whatever it touches may be freed afterwards.
  bool RemoveOnClose(CallbackId id) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  bool running_callbacks_ = false;
  std::thread::id closing_thread_;
  mutable CallbackId next_id_ = 1;
  mutable std::map<CallbackId, Callback> callbacks_;
};

// Notifies `cv` when `signal` closes, for as long as this object lives: the building block of a
// Go `select` over a signal and a condition of one's own. The notification takes `mu` first, so a
// waiter that checks `signal.IsClosed()` under `mu` before waiting cannot miss it. Construct it
// before taking `mu`: on a signal that is already closed it notifies at once.
class SignalWaker {
 public:
  SignalWaker(const Signal& signal, std::mutex& mu, std::condition_variable& cv);
  SignalWaker(const Signal& signal, Mutex& mu, CondVar& cv) BELMORIC_EXCLUDES(mu);
  ~SignalWaker();
  SignalWaker(const SignalWaker&) = delete;
  SignalWaker& operator=(const SignalWaker&) = delete;

 private:
  const Signal& signal_;
  Signal::CallbackId id_;
};

// Waits until one of `signals` is closed or the deadline passes (a Go `select` over channels that
// are only closed). The index of the first closed signal in the list; empty on the deadline.
std::optional<std::size_t> WaitAny(std::initializer_list<const Signal*> signals,
                                   MonoClock::time_point deadline = MonoClock::time_point::max());

}  // namespace belmoric::base
