/*
 * Implements the handle as a thin shell over a shared State, which does the sending, receiving and
 * closing. The background tasks and pending asynchronous receives hold the State, not the handle,
 * so it can outlive the shell. Three signals steer it: a deletion turns receiving into a drain,
 * the end of the drain makes further receives fail as closed, and the completion of a close
 * releases everyone waiting on it. Closing runs once, in a fixed order, and the destructor goes
 * through the same path before it joins the tasks.
 */
#include "internal/streamutil/wrapper.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/base/mono_clock.h"
#include "internal/bus/saferecv/saferecv.h"
#include "internal/bus/socket/errors.h"
#include "internal/streamutil/pending_receive.h"
#include "internal/streamutil/protocol.h"
#include "internal/streamutil/registry.h"
#include "internal/streamutil/wrapper_state.h"

namespace belmoric::streamutil {
namespace {

// An interval that is missing, zero or negative gives the fallback, so the pinger is not handed a
// pause of no length.
std::chrono::nanoseconds PositiveOr(std::optional<std::chrono::nanoseconds> value,
                                    std::chrono::nanoseconds fallback) {
  return value && *value > std::chrono::nanoseconds::zero() ? *value : fallback;
}

// A call's own deadline; zero or less waits without one.
bus::socket::Deadline Until(std::chrono::nanoseconds deadline) {
  if (deadline <= std::chrono::nanoseconds::zero()) return bus::socket::kNoDeadline;
  // The span becomes a fixed point in time here, so a caller that waits several times does not
  // start it afresh.
  return base::Monotonic().After(deadline);
}

}  // namespace

WrappedStreamSocket::State::State(bus::socket::SocketPtr socket, std::string stream_id,
                                  std::string role, std::string participant_id,
                                  logging::Logger logger, std::shared_ptr<core::MessageBus> bus,
                                  HandleOptions options)
    : streamID(std::move(stream_id)),
      role(std::move(role)),
      participantID(std::move(participant_id)),
      socket_(std::move(socket)),
      bus_(std::move(bus)),
      logger_(std::move(logger)),
      options_(options),
      ping_interval_(PositiveOr(options.ping_interval, kDefaultPingInterval)) {}

base::Result<> WrappedStreamSocket::State::Send(const base::Context& ctx, bus::socket::Message data,
                                                std::chrono::nanoseconds deadline) {
  // Tested first so that a context already done sends nothing, even if the socket could take the
  // message at once.
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto sent = socket_->SendUntil(std::move(data), Until(deadline), {&ctx.Done()});
  if (!sent && base::Is(sent.error(), bus::socket::ErrInterrupted)) {
    // The context's signal is the only interrupt passed, so an interrupted send means the context
    // ended; callers get its error instead of the socket's.
    return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  }
  return sent;
}

base::Result<> WrappedStreamSocket::State::TrySend(const base::Context& ctx,
                                                   bus::socket::Message data) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  // A deadline that has passed already: the send goes only if it need not wait.
  return socket_->SendUntil(std::move(data), base::Monotonic().Now(), {});
}

base::Result<bus::socket::Message> WrappedStreamSocket::State::Receive(
    const base::Context& ctx, std::chrono::nanoseconds deadline) {
  // Computed once, outside the loop: a wait resumed after the deletion uses up what is left of the
  // caller's time.
  const bus::socket::Deadline until = Until(deadline);
  for (;;) {
    // Comes before the context check, so a drained stream reports closed even to a caller whose
    // context has ended.
    if (drained_.IsClosed()) return base::Fail(bus::socket::ErrClosed);
    if (auto err = ctx.Err()) return base::Fail(*err);
    base::Result<bus::socket::Message> message;
    // Once the stream is deleted, a quiet spell means the tail has been taken out.
    bool quiet_ends = false;
    if (deleted_.IsClosed()) {
      bus::socket::Deadline quiet = base::Monotonic().After(options_.drain_quiet);
      // Tells which limit the coming timeout stands for. With a quiet span of 1 s and 5 s left to
      // the caller, a timeout ends the drain; with 300 ms left, it is the caller's own timeout and
      // the stream stays undrained. Each message taken starts a new quiet span at the next call.
      quiet_ends = quiet <= until;
      // The deletion signal is left out here: it is closed already and would interrupt each wait
      // at once.
      message = bus::saferecv::RecvUntil(*socket_, std::min(quiet, until), {&ctx.Done()});
    } else {
      // The deletion interrupts the wait, which goes on as the drain.
      message = bus::saferecv::RecvUntil(*socket_, until, {&ctx.Done(), &deleted_});
    }
    if (message) return message;
    // Either signal leads back to the top, where an ended context returns its error and a deletion
    // selects the drain branch.
    if (base::Is(message.error(), bus::socket::ErrInterrupted)) continue;
    if (!base::Is(message.error(), bus::socket::ErrRecvTimeout)) return message;
    if (!quiet_ends) return message;
    // Recorded for all callers; the next pass, like any later receive, then fails with ErrClosed.
    drained_.Close();
  }
}

void WrappedStreamSocket::State::ReceiveAsync(std::shared_ptr<State> self, const base::Context& ctx,
                                              bus::socket::RecvCallback done) {
  // In both early exits the callback runs on the calling thread, before this method returns.
  if (drained_.IsClosed()) return done(base::Fail(bus::socket::ErrClosed));
  if (auto err = ctx.Err()) return done(base::Fail(*err));
  // After the deletion a receive drains with a quiet timeout, which Receive keeps.
  PendingReceive::Interrupts interrupts{&ctx.Done(), &deleted_};
  // The interrupts are bare pointers into the context and the state, so the receive carries a
  // reference to the state and a copy of the context until it completes.
  auto owner =
      std::make_shared<std::pair<std::shared_ptr<State>, base::Context>>(std::move(self), ctx);
  PendingReceive::Start(std::move(owner), socket_, interrupts, std::move(done));
}

base::Result<> WrappedStreamSocket::State::Close() {
  bool started;
  {
    base::MutexLock lock(close_mu_);
    // The first caller does the closing. The lock covers just this exchange, so later callers can
    // get past it and wait on the signal below.
    started = std::exchange(close_started_, true);
  }
  if (started) {
    close_done_.Wait();
    // Later callers report success even if the first one got a socket error.
    return {};
  }
  debug("closing stream wrapper...");
  // Both tasks are told to stop before the socket closes and before the delete request, which may
  // block for up to 2 s.
  ping_stop_.Close();
  delete_event_stop_.Close();

  base::Result<> result;
  if (auto closed = socket_->Close(); !closed) {
    logging::LogDegradation(logger_, "stream socket cleanup incomplete",
                            "underlying socket did not close cleanly",
                            "inspect stream resources if the socket remains active",
                            "failed to close underlying stream socket", closed.error());
    // Remembered, not returned, because the controller must still be told and the registry entry
    // removed.
    result = base::Fail(closed.error());
  }
  sendDeleteRequest();
  debug("stream wrapper closed.");
  // Done before the signal closes, so a concurrent Close() that returns finds the entry already
  // gone.
  UnregisterStreamHandle(streamID, participantID);
  close_done_.Close();
  return result;
}

void WrappedStreamSocket::State::sendDeleteRequest() {
  auto reply =
      bus_->Request(std::string(kControlExchange), std::string(kMethodDelete), participantID,
                    {{std::string(kStreamIDKey), streamID}}, "", kDeleteRequestTimeout);
  // A failed request is logged and leaves Close()'s result alone; the controller drops a stream by
  // itself once a participant has been silent for long enough.
  if (!reply.ok()) {
    logging::LogDegradation(logger_, "stream controller cleanup notification not delivered",
                            "stream delete request failed",
                            "monitor controller cleanup through the ping timeout path",
                            "failed to send stream delete request", reply.error);
    return;
  }
  debug("successfully sent delete request to streams_controller");
}

WrappedStreamSocket::WrappedStreamSocket(std::shared_ptr<State> state) : state_(std::move(state)) {
  // The tasks capture the state and not `this`, so they do not depend on the shell's address.
  tasks_.Go("stream pinger", [state = state_] { state->runPinger(); });
  tasks_.Go("stream deletion listener", [state = state_] { state->runDeleteEventListener(); });
}

WrappedStreamSocket::~WrappedStreamSocket() {
  (void)state_->Close();
  // Must follow Close(), which closes the stop signals; joining first would wait for tasks nobody
  // has told to end.
  tasks_.Wait();
}

base::Result<> WrappedStreamSocket::Send(const base::Context& ctx, bus::socket::Message data,
                                         std::chrono::nanoseconds deadline) {
  return state_->Send(ctx, std::move(data), deadline);
}

base::Result<> WrappedStreamSocket::TrySend(const base::Context& ctx, bus::socket::Message data) {
  return state_->TrySend(ctx, std::move(data));
}

base::Result<bus::socket::Message> WrappedStreamSocket::Receive(const base::Context& ctx,
                                                                std::chrono::nanoseconds deadline) {
  return state_->Receive(ctx, deadline);
}

void WrappedStreamSocket::ReceiveAsync(const base::Context& ctx, bus::socket::RecvCallback done) {
  state_->ReceiveAsync(state_, ctx, std::move(done));
}

base::Result<> WrappedStreamSocket::Close() {
  return state_->Close();
}

const std::string& WrappedStreamSocket::streamID() const {
  return state_->streamID;
}
const std::string& WrappedStreamSocket::role() const {
  return state_->role;
}
const std::string& WrappedStreamSocket::participantID() const {
  return state_->participantID;
}

base::Result<StreamHandle> NewWrappedStreamSocket(bus::socket::SocketPtr socket,
                                                  std::string stream_id, std::string role,
                                                  std::string participant_id,
                                                  logging::Logger logger,
                                                  std::shared_ptr<core::MessageBus> bus,
                                                  HandleOptions options) {
  // All checks precede the state and the tasks, so on failure nothing is running and the socket is
  // still the caller's to close.
  if (!socket || !bus || !logger.handler()) {
    return base::Fail(base::Error("socket, bus, and logger cannot be nil"));
  }
  if (stream_id.empty() || (role != kRoleListen && role != kRoleDial) || participant_id.empty()) {
    return base::Fail(base::Errorf("invalid streamID ('{}'), role ('{}'), or participantID ('{}')",
                                   stream_id, role, participant_id));
  }
  auto state = std::make_shared<WrappedStreamSocket::State>(
      std::move(socket), std::move(stream_id), std::move(role), std::move(participant_id),
      std::move(logger), std::move(bus), options);
  // Constructing the handle starts both tasks, so the state has to be complete by this point.
  StreamHandle handle(new WrappedStreamSocket(state));
  state->debug("stream wrapper created");
  return handle;
}

}  // namespace belmoric::streamutil
