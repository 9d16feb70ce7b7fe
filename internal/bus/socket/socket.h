#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "internal/base/mono_clock.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/socket/message.h"
#include "internal/bus/socket/options.h"

namespace belmoric::bus::socket {

// When a blocking call gives up, on the process's monotonic clock; time_point::max() for never.
using Deadline = base::MonoClock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Signals that end a blocking call early, with ErrInterrupted, once any of them is closed. They
// must outlive the call.
using Interrupts = std::initializer_list<const base::Signal*>;

// Completes an asynchronous receive that RecvAsync accepted: called exactly once, with the
// message or ErrClosed, either within RecvAsync (a message was queued already) or later on the
// thread that delivers the message or closes the socket. No lock of the socket is held during the
// call, so it may start the next receive; it must not block, since it runs on a sender's thread.
// A RecvAsync that fails never calls it.
using RecvCallback = std::function<void(base::Result<Message>)>;

// A reply context of a reply socket: receives one request at a time and sends its reply back to
// the very request socket that sent it. Contexts have no deadlines.
class SocketContext {
 public:
  virtual ~SocketContext() = default;
  virtual base::Result<Message> Recv() = 0;
  // Receives the next request without a thread waiting for it; one at a time per context.
  // Closing the context completes a pending receive with ErrClosed.
  virtual base::Result<> RecvAsync(RecvCallback) { return base::Fail(ErrNotSupported); }
  virtual base::Result<> Send(Message reply) = 0;
  virtual base::Result<> Close() = 0;
};

using SocketContextPtr = std::shared_ptr<SocketContext>;

// A socket of the in-process messaging facility. Addresses are "inproc://" followed by a name, in
// one namespace for the whole process. Every operation is safe from any thread; Close wakes every
// call blocked on the socket with ErrClosed. Destroying a socket closes it.
//
// Operations a protocol has no use for fail with ErrNotSupported.
class Socket {
 public:
  virtual ~Socket() = default;

  virtual base::Result<> Listen(std::string_view address) = 0;
  virtual base::Result<> Dial(std::string_view address) = 0;
  virtual base::Result<> Send(Message message) = 0;
  virtual base::Result<Message> Recv() = 0;
  // As Recv, without a thread waiting; one at a time per socket (ErrState otherwise).
  // Subscribers and pair sockets wait without the receive deadline; a request socket waits for
  // the reply to its request until the deadline, then completes with ErrRecvTimeout. The others
  // fail with ErrNotSupported.
  virtual base::Result<> RecvAsync(RecvCallback) { return base::Fail(ErrNotSupported); }
  // Takes back the pending RecvAsync before it completed: once this succeeds its callback will
  // not be called, and has been destroyed. ErrState when none is pending, that is when it has
  // completed or is completing. Pair sockets only; the others fail with ErrNotSupported.
  virtual base::Result<> CancelRecvAsync() { return base::Fail(ErrNotSupported); }
  // As Recv, without waiting at all: ErrRecvTimeout when nothing is queued. Subscribers only; the
  // others fail with ErrNotSupported.
  virtual base::Result<Message> TryRecv() { return base::Fail(ErrNotSupported); }
  // How many matching frames a full queue has dropped, oldest first, since the socket was made.
  // Subscribers only; the others fail with ErrNotSupported.
  virtual base::Result<std::uint64_t> DroppedFrames() const { return base::Fail(ErrNotSupported); }
  // As Send and Recv, with `deadline` in place of the socket's deadline option, and a wait that
  // ends with ErrInterrupted once one of `interrupts` is closed (or at once, when one is closed
  // already and the call would have to wait): an interrupted send has not sent its message, an
  // interrupted receive has taken none. Pair sockets only; the others fail with ErrNotSupported.
  virtual base::Result<> SendUntil(Message, Deadline, Interrupts) {
    return base::Fail(ErrNotSupported);
  }
  virtual base::Result<Message> RecvUntil(Deadline, Interrupts) {
    return base::Fail(ErrNotSupported);
  }
  virtual base::Result<> SetOption(std::string_view name, const OptionValue& value) = 0;
  virtual base::Result<SocketContextPtr> OpenContext() = 0;
  // Publishers only: `idle` runs each time the socket is left without subscribers (the last one
  // attached to it closes), on the thread that closed that subscriber, with no lock of the facility
  // held; never once the publisher itself is closed. Replaces the handler set before. The others
  // fail with ErrNotSupported.
  virtual base::Result<> SetIdleHandler(std::function<void()>) {
    return base::Fail(ErrNotSupported);
  }
  // Publishers only: how many subscribers are attached now. The others fail with ErrNotSupported.
  virtual base::Result<std::size_t> Subscribers() const { return base::Fail(ErrNotSupported); }
  // ErrClosed when the socket was closed already.
  virtual base::Result<> Close() = 0;
};

using SocketPtr = std::shared_ptr<Socket>;

// Publisher: listens; each send goes at once into the queue of every subscriber whose prefixes
// match, never waiting.
SocketPtr NewPubSocket();
// Subscriber: dials a publisher; keeps the 128 newest matching frames, dropping the oldest and
// counting what it dropped.
SocketPtr NewSubSocket();
// Request socket: dials a reply socket; each request is sent once and answered once.
SocketPtr NewReqSocket();
// Reply socket: listens; requests are received and answered on its contexts. Requests that no
// context waits for queue up to the backlog length (option "BACKLOG-LEN", 1024 by default);
// beyond it a request's send fails at once with ErrBacklogFull.
SocketPtr NewRepSocket();
// Pair socket: one peer at a time, 128 queued messages in each direction.
SocketPtr NewPairSocket();

}  // namespace belmoric::bus::socket
