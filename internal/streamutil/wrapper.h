#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/bus/socket/message.h"
#include "internal/bus/socket/socket.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"

namespace belmoric::streamutil {

// The waits of a stream handle. Production keeps the defaults; tests shorten them.
struct HandleOptions {
  // Period of the pings to the controller; none, zero or negative means 15 s.
  std::optional<std::chrono::nanoseconds> ping_interval;
  // Pause after an unexpected receive error on the deletion subscription.
  std::chrono::nanoseconds deletion_error_pause = std::chrono::seconds(1);
  // After the stream's deletion, how long the owner has to take out what is queued and finish
  // what it sends before the socket is closed regardless.
  std::chrono::nanoseconds drain_timeout = std::chrono::seconds(5);
  // After the deletion, a receive that finds nothing queued for this long reports the end.
  std::chrono::nanoseconds drain_quiet = std::chrono::milliseconds(100);
  // Pause before dial attempt n+1 is n times this.
  std::chrono::nanoseconds dial_retry_step = std::chrono::milliseconds(10);
};

// One participant's end of a data stream: the stream's pair socket, pings to the controller while
// it is open, and the controller's deletion event, which ends it.
//
// A deletion does not cut the stream short: messages the peer had already handed over are still
// received, and sends still go out while the peer is there, until the owner closes the handle or
// the drain timeout passes. Once nothing more is queued, receives report the end of the stream.
// Close by the owner ends everything at once; what this end sent before is kept for the peer.
//
// Errors of Send and Receive that callers test with base::Is:
//   bus::socket::ErrClosed           the stream has ended: closed by the owner, or deleted and
//                                    everything queued for this end taken out;
//   bus::socket::ErrSendTimeout,
//   bus::socket::ErrRecvTimeout      the call's own deadline passed;
//   base::ErrCanceled,
//   base::ErrDeadlineExceeded        the call's context ended;
//   bus::saferecv::ErrRecvPanic      the socket's receive faulted.
//
// One Send and one Receive may run at the same time (the two share no deadline setting); two
// concurrent Sends, or two Receives, must not. The handle's tasks hold only its shared state,
// never the handle, so the owner's last reference is never dropped on one of them; dropping it
// closes the handle and joins its tasks.
class WrappedStreamSocket {
 public:
  WrappedStreamSocket(const WrappedStreamSocket&) = delete;
  WrappedStreamSocket& operator=(const WrappedStreamSocket&) = delete;
  ~WrappedStreamSocket();

  // Sends one message. A deadline of zero (or less) waits as long as there is no peer or its
  // queue is full: that is the flow control of the stream. When the deadline passes or the context
  // ends first, the message has not been sent and will not be.
  base::Result<> Send(const base::Context& ctx, bus::socket::Message data,
                      std::chrono::nanoseconds deadline);
  // Sends one message only when it can go at once: the peer is there and its queue has room.
  // ErrSendTimeout otherwise, and the message has not been sent. Never waits, so that a thread
  // that must not block can hand over what it holds.
  base::Result<> TrySend(const base::Context& ctx, bus::socket::Message data);
  // Receives one message. A deadline of zero (or less) waits until one arrives or the stream
  // ends. When the deadline passes or the context ends first, no message has been taken.
  base::Result<bus::socket::Message> Receive(const base::Context& ctx,
                                             std::chrono::nanoseconds deadline);
  // As Receive without a deadline, without a thread waiting: `done` is called exactly once, with
  // the message or the error Receive would have returned, or with bus::socket::ErrInterrupted
  // when `ctx` ends or the stream is deleted before a message came; nothing was taken then, and a
  // Receive tells how the stream goes on. It runs within ReceiveAsync when a message is queued
  // already or the receive ends at once, else on the thread that sends the message, closes the
  // handle, ends `ctx` or deletes the stream; it must not block, and may start the next receive.
  // Counts as the one Receive that may run, until `done` has been called.
  void ReceiveAsync(const base::Context& ctx, bus::socket::RecvCallback done);
  // Ends the stream: stops the pings and the deletion listener, closes the socket (pending Send
  // and Receive calls return ErrClosed), asks the controller to delete the stream (waiting up to
  // 2 s for its answer) and leaves the registry. Runs once; a later call returns at once, a
  // concurrent one waits for the first to finish; both succeed. The error of the first call is
  // the socket's, if it did not close cleanly.
  base::Result<> Close();

  const std::string& streamID() const;
  const std::string& role() const;
  const std::string& participantID() const;

  class State;

 private:
  friend base::Result<std::shared_ptr<WrappedStreamSocket>> NewWrappedStreamSocket(
      bus::socket::SocketPtr socket, std::string stream_id, std::string role,
      std::string participant_id, logging::Logger logger, std::shared_ptr<core::MessageBus> bus,
      HandleOptions options);
  friend struct RegistryAccess;
  explicit WrappedStreamSocket(std::shared_ptr<State> state);

  const std::shared_ptr<State> state_;
  base::TaskGroup tasks_;
};

using StreamHandle = std::shared_ptr<WrappedStreamSocket>;

// Wraps an open pair socket, which the handle owns from then on, and starts the pinger and the
// deletion listener. On failure the socket is left to the caller.
base::Result<StreamHandle> NewWrappedStreamSocket(bus::socket::SocketPtr socket,
                                                  std::string stream_id, std::string role,
                                                  std::string participant_id,
                                                  logging::Logger logger,
                                                  std::shared_ptr<core::MessageBus> bus,
                                                  HandleOptions options = {});

}  // namespace belmoric::streamutil
