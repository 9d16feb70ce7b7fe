#include "internal/bus/saferecv/saferecv.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/base/mono_clock.h"
#include "internal/bus/saferecv/panic.h"
#include "internal/logging/logger.h"

namespace belmoric::bus::saferecv {

const base::Error ErrRecvPanic("socket: recv panic recovered");

namespace {

constexpr std::chrono::seconds recvPanicPause{1};

void pause(std::chrono::nanoseconds duration) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  base::MonoClock& clock = base::Monotonic();
  (void)clock.WaitUntil(lock, cv, clock.After(duration), [] { return false; });
}

base::Error recoverRecvPanic(const std::exception_ptr& panic) {
  std::string text = PanicText(panic);
  logging::Default().Error("communication handler recovered from error", "panic", text, "stack",
                           StackTrace());
  pause(recvPanicPause);
  return base::WrapWithMessage(ErrRecvPanic, ErrRecvPanic.Message() + ": " + text);
}

template <class Receiver>
base::Result<socket::Message> Guarded(Receiver& receiver) {
  try {
    return receiver.Recv();
  } catch (...) {
    return base::Fail(recoverRecvPanic(std::current_exception()));
  }
}

}  // namespace

base::Result<socket::Message> Recv(socket::Socket& socket) {
  return Guarded(socket);
}

base::Result<socket::Message> RecvContext(socket::SocketContext& context) {
  return Guarded(context);
}

}  // namespace belmoric::bus::saferecv
