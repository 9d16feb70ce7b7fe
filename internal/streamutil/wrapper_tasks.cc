#include <algorithm>

#include "internal/bus/saferecv/saferecv.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/socket/options.h"
#include "internal/streamutil/protocol.h"
#include "internal/streamutil/wrapper_state.h"

namespace belmoric::streamutil {

void WrappedStreamSocket::State::runPinger() {
  debug("pinger started");
  sendPing();
  auto next = std::chrono::steady_clock::now() + pingInterval_;
  while (!pingStop_.WaitUntil(next)) {
    sendPing();
    // A late tick is not made up for.
    next = std::max(next + pingInterval_, std::chrono::steady_clock::now());
  }
  debug("pinger stopped");
}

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
  auto set =
      (*socket)->SetOption(bus::socket::kOptionRecvDeadline, options_.deletion_recv_deadline);
  if (!set) {
    (*socket)->Close();
    return base::Fail(base::Wrap(set.error(), "failed to configure stream deletion socket"));
  }
  return socket;
}

bool WrappedStreamSocket::State::waitBeforeRetry(std::chrono::nanoseconds wait) {
  return !deleteEventStop_.WaitFor(wait);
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
    if (!waitBeforeRetry(pingInterval_)) break;
  }
  if (socket) {
    {
      // Close closes the subscription it finds here; one made after Close began is closed now.
      std::lock_guard lock(subMu_);
      if (deleteEventStop_.IsClosed()) {
        socket->Close();
      } else {
        subSocket_ = socket;
      }
    }
    debug("subscribed to delete events", "topic", topic);
    while (!deleteEventStop_.IsClosed()) {
      auto event = bus::saferecv::Recv(*socket);
      if (event) {
        // Any frame on this prefix is the deletion; its content does not matter.
        debug("received stream deletion event, closing wrapper");
        drainAfterDeletion();
        closeAfter("wrapper close failed after a deletion event",
                   "failed to close wrapper after deletion event");
        break;
      }
      const base::Error& err = event.error();
      if (base::Is(err, bus::saferecv::ErrRecvPanic)) {
        logging::LogDegradation(logger_, "stream wrapper closing after listener fault",
                                "delete event socket failed unexpectedly",
                                "inspect stream bus health if listener faults recur",
                                "stream deletion socket faulted", err);
        closeAfter("wrapper close failed after a deletion listener fault",
                   "failed to close wrapper after deletion listener fault");
        break;
      }
      if (base::Is(err, bus::socket::ErrRecvTimeout)) continue;
      if (base::Is(err, bus::socket::ErrClosed)) break;
      debug("delete event receive error (non-timeout)", "error", err);
      // Whatever failed may fail again at once; the deletion is not urgent enough to spin on.
      deleteEventStop_.WaitFor(options_.deletion_recv_deadline);
    }
    socket->Close();
  }
  debug("delete event listener stopped");
}

void WrappedStreamSocket::State::drainAfterDeletion() {
  deleted_.Close();
  pingStop_.Close();
  if (!deleteEventStop_.WaitFor(options_.drain_timeout)) {
    debug("stream not closed by its owner within the drain timeout after deletion", "timeout",
          options_.drain_timeout);
  }
}

void WrappedStreamSocket::State::closeAfter(std::string_view cause, std::string_view details) {
  auto closed = Close();
  if (closed) return;
  logging::LogDegradation(logger_, "stream wrapper cleanup incomplete", cause,
                          "inspect stream resources if they remain active",
                          logging::Message(details), closed.error());
}

}  // namespace belmoric::streamutil
