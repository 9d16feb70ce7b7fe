/*
 * Keeps the receive and send timeouts as atomic nanosecond counts, passes other options to the
 * protocol, and turns a count into a point on the monotonic clock on request; a separate helper
 * lets signals wake a condition variable wait.
 */
#include "internal/bus/socket/socket_base.h"

namespace belmoric::bus::socket {

base::Result<> SocketBase::SetOption(std::string_view name, const OptionValue& value) {
  if (IsClosed()) return base::Fail(ErrClosed);
  if (name == kOptionRecvDeadline || name == kOptionSendDeadline) {
    auto timeout = DurationOption(value);
    // Returning here leaves the timeout set before in force.
    if (!timeout) return base::Fail(timeout.error());
    auto& slot = name == kOptionRecvDeadline ? recv_timeout_ns_ : send_timeout_ns_;
    slot.store(timeout->count(), std::memory_order_relaxed);
    return {};
  }
  return SetProtocolOption(name, value);
}

// Reached when a protocol does not override it, so unknown names are refused.
base::Result<> SocketBase::SetProtocolOption(std::string_view, const OptionValue&) {
  return base::Fail(ErrNotSupported);
}

InterruptWaker::InterruptWaker(Interrupts interrupts, base::Mutex& mu, base::CondVar& cv)
    : interrupts_(interrupts) {
  wakers_.reserve(interrupts.size());
  for (const base::Signal* interrupt : interrupts)
    wakers_.push_back(std::make_unique<base::SignalWaker>(*interrupt, mu, cv));
}

bool InterruptWaker::Interrupted() const {
  for (const base::Signal* interrupt : interrupts_) {
    if (interrupt->IsClosed()) return true;
  }
  return false;
}

Deadline SocketBase::DeadlineAfter(const std::atomic<std::int64_t>& timeout_ns) {
  std::int64_t ns = timeout_ns.load(std::memory_order_relaxed);
  // Zero is also the initial value; without this case the deadline would be the present moment.
  if (ns == 0) return kNoDeadline;
  // A deadline beyond the clock's range is no deadline at all.
  return base::Monotonic().After(std::chrono::nanoseconds(ns));
}

}  // namespace belmoric::bus::socket
