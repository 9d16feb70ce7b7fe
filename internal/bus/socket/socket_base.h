#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/base/adaptive_spin.h"
#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/socket/socket.h"

namespace belmoric::bus::socket {

// Waits for `ready`, which runs with `mu` held, until the deadline; false when the deadline
// passed first.
template <class Ready>
bool WaitUntil(base::CondVar& cv, base::Mutex& mu, const Deadline& deadline, Ready ready)
    BELMORIC_REQUIRES(mu) {
  return base::Monotonic().WaitUntil(mu, cv, deadline, ready);
}

// Wakes a wait on `cv` under `mu` when one of `interrupts` closes, for as long as it lives.
// Construct it before taking `mu`, and destroy it after letting `mu` go.
class InterruptWaker {
 public:
  InterruptWaker(Interrupts interrupts, base::Mutex& mu, base::CondVar& cv) BELMORIC_EXCLUDES(mu);

  // One of the interrupts is closed.
  bool Interrupted() const;

 private:
  const Interrupts interrupts_;
  std::vector<std::unique_ptr<base::SignalWaker>> wakers_;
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
