/*
 * Runs a blocking receive loop that other threads can stop. While it runs, a callback on each stop
 * signal closes the socket, so that the pending receive fails. The loop then works out from the
 * signals and the error whether to go on or why it ends, and leaves frames and other errors to the
 * handlers.
 */
#include "internal/bus/saferecv/receive_loop.h"

#include <algorithm>
#include <vector>

#include "internal/base/mono_clock.h"
#include "internal/bus/saferecv/saferecv.h"
#include "internal/bus/socket/errors.h"

namespace belmoric::bus::saferecv {
namespace {

// Closes the socket as soon as any of the signals closes, for as long as it lives.
class CloseOnStop {
 public:
  CloseOnStop(socket::Socket& socket, std::initializer_list<const base::Signal*> stops) {
    for (const base::Signal* stop : stops) {
      ids_.emplace_back(stop, stop->OnClose([&socket] { (void)socket.Close(); }));
    }
  }
  ~CloseOnStop() {
    // The callbacks hold a reference to the socket, so they are removed before the loop returns.
    for (auto& [stop, id] : ids_) {
      if (id != 0) stop->RemoveOnClose(id);
    }
  }
  CloseOnStop(const CloseOnStop&) = delete;
  CloseOnStop& operator=(const CloseOnStop&) = delete;

 private:
  std::vector<std::pair<const base::Signal*, base::Signal::CallbackId>> ids_;
};

bool AnyClosed(std::initializer_list<const base::Signal*> stops) {
  return std::ranges::any_of(stops, [](const base::Signal* stop) { return stop->IsClosed(); });
}

}  // namespace

LoopEnd ReceiveLoop(socket::Socket& socket, std::initializer_list<const base::Signal*> stops,
                    const ReceiveHandlers& handlers) {
  CloseOnStop close_on_stop(socket, stops);
  for (;;) {
    auto frame = Recv(socket);
    if (frame) {
      if (handlers.on_frame(*frame) == Next::kEnd) return LoopEnd::kHandlerEnded;
      continue;
    }
    const base::Error& error = frame.error();
    if (base::Is(error, socket::ErrRecvTimeout)) continue;
    // Asked before ErrClosed: a stop closes the socket too, and would otherwise be reported as
    // kClosed.
    if (AnyClosed(stops)) return LoopEnd::kStopped;
    if (base::Is(error, socket::ErrClosed)) return LoopEnd::kClosed;
    if (handlers.on_error(error) == Next::kEnd) return LoopEnd::kHandlerEnded;
    // The pause waits on the signals as well, so a stop need not sit it out.
    if (base::WaitAny(stops, base::Monotonic().After(handlers.error_pause))) {
      return LoopEnd::kStopped;
    }
  }
}

}  // namespace belmoric::bus::saferecv
