/*
 * Moves bus messages from the subscription sockets into the queue of the plugin's Receive stream.
 * A subscription has one receive outstanding at a time: its completion becomes a job on
 * forwarding_, the forwarder task runs the job, and the socket is armed again only once that
 * message has been queued or dropped. Each lost message is counted by the reason it was lost.
 */
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "internal/bus/saferecv/panic.h"
#include "internal/bus/saferecv/saferecv.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/v1/envelope/envelope.h"
#include "internal/bus/v1/envelope/frame.h"
#include "internal/plugin_host/plugin_bus_access.h"

namespace belmoric::plugin_host {

namespace pb = ::plugin::v1;

// Jobs of all subscriptions run here one after another, so a job that waits for room in a full
// receive queue holds up the others too. The loop ends when Next returns nothing.
void PluginBusAccess::forwardSubscriptionMessages() {
  while (auto job = forwarding_->Next())
    (*job)();
}

void PluginBusAccess::armSubscription(const SubscriptionPtr& subscription) {
  base::Result<> armed;
  try {
    // The completion only queues a job, through its own copy of forwarding_; this is first used
    // when the job runs. The captured subscription stays alive until then.
    armed = subscription->socket->RecvAsync(
        [forwarding = forwarding_, this, subscription](base::Result<bus::socket::Message> frame) {
          forwarding->Push([this, subscription, frame = std::move(frame)]() mutable {
            forwardReceived(subscription, std::move(frame));
          });
        });
  } catch (...) {
    // A throw becomes ErrRecvPanic, which sends forwardReceived down the branch that gives the
    // subscription up.
    armed = base::Fail(base::WrapWithMessage(
        bus::saferecv::ErrRecvPanic, bus::saferecv::ErrRecvPanic.Message() + ": " +
                                         bus::saferecv::PanicText(std::current_exception())));
  }
  // A receive that failed to start is handled at once on this thread. The error path never arms
  // again, so the two methods cannot recurse without end.
  if (armed) return;
  forwardReceived(subscription, base::Fail(armed.error()));
}

void PluginBusAccess::forwardReceived(const SubscriptionPtr& subscription,
                                      base::Result<bus::socket::Message> received) {
  const std::string& exchange = subscription->exchange;
  const std::string& topic = subscription->topic;
  if (received) {
    if (forwardFrame(subscription, *received)) armSubscription(subscription);
    return;
  }
  const base::Error& error = received.error();
  if (base::Is(error, bus::saferecv::ErrRecvPanic)) {
    logging::LogDegradation(logger_, "subscription socket faulted",
                            "message bus receive operation panicked and was recovered",
                            "subscription is being torn down; reconnect the plugin to restore it",
                            "subscription socket failure details", error, "exchange", exchange,
                            "topic", topic);
    base::WriterLock lock(mu_);
    // A later Subscribe may have replaced this subscription; only this one is given up.
    if (findSubscriptionLocked(exchange, topic) == subscription) {
      CloseSubscription(*subscription);
      RemoveSubscriptionLocked(exchange, topic);
    }
  } else if (!base::Is(error, bus::socket::ErrClosed) && !subscription->ctx.IsDone()) {
    // Nothing wakes a socket that refused to deliver: its subscription delivers nothing until the
    // plugin subscribes again.
    logger_.Error("forwarder receive error", "exchange", exchange, "topic", topic, "error", error);
  }
  logger_.Trace("subscription forwarder ended", "exchange", exchange, "topic", topic);
}

// Returns whether the socket should be armed again: true after a delivery or a drop that concerns
// this message alone, false once the subscription or the stream has ended.
bool PluginBusAccess::forwardFrame(const SubscriptionPtr& subscription,
                                   const bus::socket::Message& frame) {
  const std::string& exchange = subscription->exchange;
  const std::string& topic = subscription->topic;
  const base::Signal& cancelled = subscription->ctx.Done();
  auto parsed = bus::v1::ParseFrame(frame);
  if (!parsed && base::Is(parsed.error(), bus::v1::ErrFrameWithoutTopic)) {
    // fetch_add returns the count before this drop, so the first one is logged as 1.
    const auto total = dropped_malformed_.fetch_add(1) + 1;
    logger_.Warn("dropping malformed bus message (no newline separator)", "reason",
                 "message bus payload did not contain the required topic separator", "action",
                 "message was discarded; correct the publishing component envelope", "exchange",
                 exchange, "topic", topic, "dropped_malformed_total", total);
    return true;
  }
  if (!parsed) {
    const auto total = dropped_malformed_.fetch_add(1) + 1;
    logger_.Error("dropping bus message with unparseable envelope", "exchange", exchange, "topic",
                  topic, "dropped_malformed_total", total, "error", parsed.error());
    return true;
  }
  bus::v1::Envelope* envelope = &parsed->envelope;

  pb::BusMessage message;
  message.set_topic(std::move(parsed->topic));
  message.set_exchange(exchange);
  message.set_source(envelope->source());
  message.set_timestamp(envelope->timestamp());
  *message.mutable_metadata() = envelope->metadata();
  message.set_payload(std::move(*envelope->mutable_payload()));

  std::shared_ptr<ReceiveQueue> queue;
  {
    // Only the pointer is copied under the lock. The push below can wait for seconds, and the
    // stream's teardown needs the writer lock to cancel that wait.
    base::ReaderLock lock(mu_);
    queue = receive_queue_;
  }
  // Two seconds more than a single stream write may take: with a timeout of 10 s this waits 12 s,
  // so a stuck write normally resets the stream first and cancels this wait.
  const auto send_deadline = env_.options.receive_send_timeout + std::chrono::seconds(2);
  if (queue &&
      queue->PushUntil(std::move(message), base::Monotonic().After(send_deadline), cancelled)) {
    return true;
  }
  // Tested before the closed queue, because teardown cancels the subscriptions and then closes the
  // queue; a message caught there matches both and must be counted once, as cancelled.
  if (queue && cancelled.IsClosed()) {
    dropped_cancelled_.fetch_add(1);
    logger_.Debug("bus message discarded during forwarder teardown", "exchange", exchange, "topic",
                  topic);
    return false;
  }
  // The stream's teardown closes its queue: a message that finds it closed never reached the
  // plugin, exactly like one that found no stream.
  if (!queue || queue->IsClosed()) {
    dropped_nil_chan_.fetch_add(1);
    logger_.Debug("bus message discarded during receive stream teardown", "exchange", exchange,
                  "topic", topic);
    return false;
  }
  // The queue is still open and the subscription live, so the push ran out of time. Only this
  // message is lost and forwarding goes on.
  const auto total = dropped_full_.fetch_add(1) + 1;
  logger_.Warn(
      "dropping bus message: receive channel full past wedge-aligned deadline (safety net; "
      "wedge reset normally fires first — watch dropped_cancelled)",
      "reason", "plugin receive channel remained full beyond the delivery deadline", "action",
      "message was discarded; inspect plugin receive throughput and wedge resets", "exchange",
      exchange, "topic", topic, "send_deadline", send_deadline, "dropped_full_total", total);
  return true;
}

}  // namespace belmoric::plugin_host
