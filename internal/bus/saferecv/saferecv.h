#pragma once

#include "internal/base/result.h"
#include "internal/bus/socket/socket.h"

namespace belmoric::bus::saferecv {

// The error of a receive that failed inside the messaging facility; callers give the socket up.
extern const base::Error ErrRecvPanic;

// One receive, exactly as the socket returns it. A receive that throws is logged, followed by a
// one-second pause (so that a loop over a faulting socket cannot spin), and reported as
// ErrRecvPanic with the exception's text.
base::Result<socket::Message> Recv(socket::Socket& socket);
base::Result<socket::Message> RecvContext(socket::SocketContext& context);
// As Recv, through Socket::RecvUntil.
base::Result<socket::Message> RecvUntil(socket::Socket& socket, socket::Deadline deadline,
                                        socket::Interrupts interrupts);
// As Socket::RecvAsync, for threads that must not block: a call that throws is logged and fails
// with ErrRecvPanic at once, without the pause, and its callback is never called.
base::Result<> RecvAsync(socket::Socket& socket, socket::RecvCallback done);

}  // namespace belmoric::bus::saferecv
