/*
 * Runs the two background tasks of a stream handle on its shared state: one pings the controller
 * at a fixed period, the other waits for the controller's deletion event. A frame on the deletion
 * topic passes a source check, then a drain phase that leaves the socket open to the owner, and
 * then closes the state. The tasks meet Close through two stop signals, which end their waits
 * early. Failed publishes and subscriptions are logged and tried again, so neither ends the
 * stream.
 */
#include <algorithm>

#include "internal/base/mono_clock.h"
#include "internal/bus/saferecv/receive_loop.h"
#include "internal/bus/saferecv/saferecv.h"
#include "internal/bus/v1/envelope/frame.h"
#include "internal/core/exchanges.h"
#include "internal/streamutil/protocol.h"
#include "internal/streamutil/wrapper_state.h"

namespace belmoric::streamutil {

void WrappedStreamSocket::State::runPinger() {
  debug("pinger started");
  sendPing();
  base::MonoClock& clock = base::Monotonic();
  // The next ping is planned from the previous due time, not from when it was sent, so small
  // delays do not add up. With a 15 s interval, a ping due at 15 s but sent at 15.2 s is followed
  // by one at 30 s. If the task stalls until 50 s, the next is due at 50 s and the one after at 65
  // s, instead of a burst for 30 s and 45 s.
  auto next = clock.Now() + ping_interval_;
  while (!ping_stop_.WaitUntil(next)) {
    sendPing();
    // A late tick is not made up for.
    next = std::max(next + ping_interval_, clock.Now());
  }
  debug("pinger stopped");
}

// A failed publish is only logged; the next tick is the retry.
void WrappedStreamSocket::State::sendPing() {
  const std::string topic = std::string(kPingTopicPrefix) + role + "." + streamID;
  auto published = bus_->Publish(std::string(kEventExchange), topic, participantID,
                                 {{std::string(kParticipantIDKey), participantID}}, "");
  if (!published) debug("stream ping publish failed", "topic", topic, "error", published.error());
}

base::Result<bus::socket::SocketPtr> WrappedStreamSocket::State::subscribeDeleteEvents(
    const std::string& topic) {
  auto socket = bus_->Subscribe(std::string(kEventExchange), {topic});
  if (!socket) {
    return base::Fail(base::Wrap(socket.error(), "failed to subscribe to stream deletion events"));
  }
  return socket;
}

// Returns false once the stop signal is closed, which tells the caller to give up.
bool WrappedStreamSocket::State::waitBeforeRetry(std::chrono::nanoseconds wait) {
  return !delete_event_stop_.WaitFor(wait);
}

void WrappedStreamSocket::State::runDeleteEventListener() {
  debug("delete event listener started");
  const std::string topic = std::string(kDeletedTopicPrefix) + streamID;
  bus::socket::SocketPtr socket;
  for (;;) {
    auto subscribed = subscribeDeleteEvents(topic);
    if (subscribed) {
      socket = *subscribed;
      break;
    }
    logging::LogDegradation(logger_, "stream deletion listener unavailable",
                            "delete event subscription could not be created",
                            "subscription is retried on the ping cadence",
                            "failed to subscribe to stream deletion events", subscribed.error());
    // Leaving here keeps `socket` null, so the receive loop below is skipped.
    if (!waitBeforeRetry(ping_interval_)) break;
  }
  if (socket) {
    // Close ends the loop through delete_event_stop_, also when it began before the loop did.
    debug("subscribed to delete events", "topic", topic);
    bus::saferecv::ReceiveLoop(
        *socket, {&delete_event_stop_},
        {.on_frame =
             [&](const bus::socket::Message& frame) {
               if (!fromController(frame)) return bus::saferecv::Next::kReceive;
               debug("received stream deletion event, closing wrapper");
               // Blocks this task until the owner closes or the drain times out; closing first
               // would cut off messages still queued.
               drainAfterDeletion();
               closeAfter("wrapper close failed after a deletion event",
                          "failed to close wrapper after deletion event");
               return bus::saferecv::Next::kEnd;
             },
         .on_error =
             [&](const base::Error& err) {
               if (base::Is(err, bus::saferecv::ErrRecvPanic)) {
                 logging::LogDegradation(logger_, "stream wrapper closing after listener fault",
                                         "delete event socket failed unexpectedly",
                                         "inspect stream bus health if listener faults recur",
                                         "stream deletion socket faulted", err);
                 // No drain here: no deletion was announced, and this loop can no longer hear one.
                 closeAfter("wrapper close failed after a deletion listener fault",
                            "failed to close wrapper after deletion listener fault");
                 return bus::saferecv::Next::kEnd;
               }
               debug("delete event receive error (non-timeout)", "error", err);
               // Whatever failed may fail again at once; the deletion is not urgent enough to
               // spin on.
               return bus::saferecv::Next::kReceive;
             },
         .error_pause = options_.deletion_error_pause});
    (void)socket->Close();
  }
  debug("delete event listener stopped");
}

bool WrappedStreamSocket::State::fromController(const bus::socket::Message& frame) const {
  // Anybody may publish on the event exchange; only the controller's word ends a stream.
  auto parsed = bus::v1::ParseFrame(frame);
  if (!parsed) {
    logger_.Warn("stream deletion event ignored: undecodable frame", "stream_id", streamID, "error",
                 parsed.error());
    return false;
  }
  // The whole source must match; a longer name that merely starts with the controller's is
  // refused.
  if (parsed->envelope.source() == core::kStreamsControllerName) return true;
  logger_.Warn("stream deletion event ignored: not published by the streams controller",
               "stream_id", streamID, "source", parsed->envelope.source());
  return false;
}

// Returns normally in both cases, so the caller's close follows either way.
void WrappedStreamSocket::State::drainAfterDeletion() {
  deleted_.Close();
  ping_stop_.Close();
  if (!delete_event_stop_.WaitFor(options_.drain_timeout)) {
    debug("stream not closed by its owner within the drain timeout after deletion", "timeout",
          options_.drain_timeout);
  }
}

// If the owner has already begun closing, Close waits for that and succeeds, so a failure is
// logged only when this call did the closing.
void WrappedStreamSocket::State::closeAfter(std::string_view cause, std::string_view details) {
  auto closed = Close();
  if (closed) return;
  logging::LogDegradation(logger_, "stream wrapper cleanup incomplete", cause,
                          "inspect stream resources if they remain active",
                          logging::Message(details), closed.error());
}

}  // namespace belmoric::streamutil
