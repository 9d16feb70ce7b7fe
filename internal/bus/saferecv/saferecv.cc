/*
 * Turns exceptions thrown by a socket's receive calls into error results. The blocking receives
 * hand a lambda to one guard, which logs the throw, sits out the pause and fails; the asynchronous
 * one has a catch of its own because it must return without waiting.
 */
#include "internal/bus/saferecv/saferecv.h"

#include <chrono>

#include "internal/base/mono_clock.h"
#include "internal/base/signal.h"
#include "internal/bus/saferecv/panic.h"
#include "internal/logging/logger.h"

namespace belmoric::bus::saferecv {

const base::Error ErrRecvPanic("socket: recv panic recovered");

namespace {

constexpr std::chrono::seconds recvPanicPause{1};

base::Error logRecvPanic(const std::exception_ptr& panic) {
  std::string text = PanicText(panic);
  logging::Default().Error("communication handler recovered from error", "panic", text, "stack",
                           StackTrace());
  // Wrapping keeps the result matchable with base::Is, while the text grows to, say, "socket: recv
  // panic recovered: queue corrupted".
  return base::WrapWithMessage(ErrRecvPanic, ErrRecvPanic.Message() + ": " + text);
}

template <class Receive>
base::Result<socket::Message> Guarded(Receive receive) {
  try {
    return receive();
  } catch (...) {
    base::Error error = logRecvPanic(std::current_exception());
    // No signal is passed, so only the clock ends this wait; the deadline and interrupts given to
    // RecvUntil do not shorten it.
    base::WaitAny({}, base::Monotonic().After(recvPanicPause));
    return base::Fail(std::move(error));
  }
}

}  // namespace

base::Result<socket::Message> Recv(socket::Socket& socket) {
  return Guarded([&] { return socket.Recv(); });
}

base::Result<socket::Message> RecvContext(socket::SocketContext& context) {
  return Guarded([&] { return context.Recv(); });
}

base::Result<socket::Message> RecvUntil(socket::Socket& socket, socket::Deadline deadline,
                                        socket::Interrupts interrupts) {
  return Guarded([&] { return socket.RecvUntil(deadline, interrupts); });
}

base::Result<> RecvAsync(socket::Socket& socket, socket::RecvCallback done) {
  try {
    return socket.RecvAsync(std::move(done));
  } catch (...) {
    return base::Fail(logRecvPanic(std::current_exception()));
  }
}

}  // namespace belmoric::bus::saferecv
