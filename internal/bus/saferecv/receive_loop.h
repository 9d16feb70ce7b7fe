#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>

#include "internal/base/error.h"
#include "internal/base/signal.h"
#include "internal/bus/socket/message.h"
#include "internal/bus/socket/socket.h"

namespace belmoric::bus::saferecv {

// What a receive loop does after a frame or a failed receive.
enum class Next { kReceive, kEnd };

// Why a receive loop returned.
enum class LoopEnd {
  kHandlerEnded,  // a handler answered kEnd
  kStopped,       // one of the stop signals closed
  kClosed,        // the socket was closed by somebody else
};

struct ReceiveHandlers {
  // Every frame received.
  std::function<Next(const socket::Message& frame)> on_frame;
  // Every failed receive other than the socket's close and a receive time-out (which only a
  // socket given a deadline elsewhere returns, and which is received past): ErrRecvPanic and the
  // facility's other errors. kReceive receives again once `error_pause` has passed, so that a
  // failing socket cannot make the loop spin.
  std::function<Next(const base::Error& error)> on_error;
  std::chrono::nanoseconds error_pause = std::chrono::milliseconds(100);
};

// Receives on `socket` through Recv, blocking until a frame arrives, the socket closes or one of
// `stops` closes, and hands each outcome to `handlers`. An idle loop never wakes: a stop signal
// closes the socket, which ends the receive it is blocked in, so the socket must belong to the
// loop's owner alone. The signals must outlive the call.
LoopEnd ReceiveLoop(socket::Socket& socket, std::initializer_list<const base::Signal*> stops,
                    const ReceiveHandlers& handlers);

}  // namespace belmoric::bus::saferecv
