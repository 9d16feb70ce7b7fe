#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/mono_clock.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/socket/socket.h"

namespace belmoric::bus::socket {

// Waits for `ready` until the deadline; false when the deadline passed first.
template <class Ready>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               const Deadline& deadline, Ready ready) {
  return base::Monotonic().WaitUntil(lock, cv, deadline, ready);
}

// Wakes a wait on `cv` under `mu` when one of `interrupts` closes, for as long as it lives.
// Construct it before taking `mu`, and destroy it after letting `mu` go.
class InterruptWaker {
 public:
  InterruptWaker(Interrupts interrupts, std::mutex& mu, std::condition_variable& cv);

  // One of the interrupts is closed.
  bool Interrupted() const;

 private:
  const Interrupts interrupts_;
  std::vector<std::unique_ptr<base::SignalWaker>> wakers_;
};

// Lets a receive poll for a short while before it blocks, while that pays off.
//
// A message that arrives during the poll is taken without a sleep and a wake-up, which would cost
// its sender a system call (and on a virtual machine an interrupt to another processor) for every
// receiver; a burst to many subscribers goes several times faster for it. Whether to poll follows
// the receiver's last wait: one that ended within the poll time turns polling on, a longer one or
// a time-out turns it off, so that receivers of sparse traffic, or starved of processor time,
// simply block.
//
// The poll is bounded by processor time actually spent, so it reads the real clock; deadlines,
// which are behaviour, stay on the process's monotonic clock.
class AdaptiveSpin {
 public:
  static constexpr std::chrono::microseconds kPollTime{50};

  // Polls `ready` (which must not take the receiver's lock) up to the poll time.
  template <class Ready>
  void Poll(Ready ready) const {
    if (!enabled_.load(std::memory_order_relaxed)) return;
    auto until = std::chrono::steady_clock::now() + kPollTime;
    for (unsigned spin = 1; !ready(); ++spin) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (spin % 32 == 0 && std::chrono::steady_clock::now() >= until) return;
    }
  }

  // A receive that found nothing queued got its message after `waited`, or none (`got` false).
  void Waited(std::chrono::steady_clock::duration waited, bool got) {
    enabled_.store(got && waited <= kPollTime, std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> enabled_{true};
};

// What every protocol shares: the two deadlines, the closed flag and refusals of what a protocol
// does not do.
class SocketBase : public Socket {
 public:
  base::Result<> Listen(std::string_view) override { return base::Fail(ErrNotSupported); }
  base::Result<> Dial(std::string_view) override { return base::Fail(ErrNotSupported); }
  base::Result<> Send(Message) override { return base::Fail(ErrNotSupported); }
  base::Result<Message> Recv() override { return base::Fail(ErrNotSupported); }
  base::Result<SocketContextPtr> OpenContext() override { return base::Fail(ErrNotSupported); }
  base::Result<> SetOption(std::string_view name, const OptionValue& value) final;

 protected:
  // Options of one protocol; called for every name other than the two deadlines.
  virtual base::Result<> SetProtocolOption(std::string_view name, const OptionValue& value);

  Deadline RecvDeadline() const { return DeadlineAfter(recv_timeout_ns_); }
  Deadline SendDeadline() const { return DeadlineAfter(send_timeout_ns_); }

  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // True for the one call that closes the socket.
  bool MarkClosed() { return !closed_.exchange(true, std::memory_order_acq_rel); }

 private:
  static Deadline DeadlineAfter(const std::atomic<std::int64_t>& timeout_ns);

  std::atomic<std::int64_t> recv_timeout_ns_{0};
  std::atomic<std::int64_t> send_timeout_ns_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace belmoric::bus::socket
