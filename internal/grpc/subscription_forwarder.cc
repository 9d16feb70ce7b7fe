/*
 * Moves messages from one subscription's bus socket to the plugin's receive stream. It waits until
 * receiveChan exists, sets a receive deadline, then repeats: receive a frame, parse it, rebuild it
 * as a BusMessage and push it into the queue current at that moment. Cancellation, a closed or
 * faulted socket, or a vanished stream ends the loop; an unparseable frame or a push that times
 * out costs only that message. mu covers the lookups of shared state and is not held while
 * receiving or pushing.
 */
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "internal/bus/saferecv/saferecv.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/socket/options.h"
#include "internal/bus/v1/envelope/envelope.h"
#include "internal/grpc/server.h"
#include "internal/bus/v1/envelope/frame.h"

namespace belmoric::grpc_server {

namespace pb = ::plugin::v1;

void PluginGRPCServer::forwardSubscriptionMessages(const SubscriptionPtr& subscription,
                                                   const std::string& exchange,
                                                   const std::string& topic) {
  const base::Signal& cancelled = subscription->ctx.Done();
  logger.Trace("subscription forwarder started", "exchange", exchange, "topic", topic);

  // Messages that arrive before a Receive stream opens wait in the socket's own queue.
  for (;;) {
    {
      std::shared_lock lock(mu);
      if (receiveChan) break;
    }
    // True means the subscription was cancelled; false means the interval passed and receiveChan
    // is looked at again.
    if (cancelled.WaitFor(options_.stream_poll_interval)) {
      logger.Trace("subscription forwarder ended before a receive stream opened", "exchange",
                   exchange, "topic", topic);
      return;
    }
  }

  const auto& socket = subscription->socket;
  // Without a deadline, Recv on a quiet subscription could block for good, and the loop would not
  // get back to its cancellation test. This is why ErrRecvTimeout below simply goes round again.
  if (auto set =
          socket->SetOption(bus::socket::kOptionRecvDeadline, options_.subscription_recv_deadline);
      !set) {
    logging::LogDegradation(
        logger, "subscription message handler not started",
        "subscription socket receive deadline could not be configured",
        "subscription is inactive; restart the plugin after inspecting message bus health",
        "subscription message handler configuration failure details", set.error(), "exchange",
        exchange, "topic", topic);
    return;
  }

  // With a receive_send_timeout of 5 s, a push waits up to 7 s; the margin lets the wedge reset
  // named in the warning below normally come first.
  const auto send_deadline = options_.receive_send_timeout + std::chrono::seconds(2);
  while (!cancelled.IsClosed()) {
    auto frame = bus::saferecv::Recv(*socket);
    if (!frame) {
      if (base::Is(frame.error(), bus::socket::ErrRecvTimeout)) continue;
      if (base::Is(frame.error(), bus::saferecv::ErrRecvPanic)) {
        logging::LogDegradation(
            logger, "subscription socket faulted",
            "message bus receive operation panicked and was recovered",
            "subscription is being torn down; reconnect the plugin to restore it",
            "subscription socket failure details", frame.error(), "exchange", exchange, "topic",
            topic);
        // Exclusive, and held across lookup, close and removal: RemoveSubscriptionLocked goes by
        // exchange and topic, so a replacement slipping in between would be removed instead.
        std::unique_lock lock(mu);
        // A later Subscribe may have replaced this subscription; only this one is given up.
        if (findSubscriptionLocked(exchange, topic) == subscription) {
          CloseSubscription(*subscription, logger);
          RemoveSubscriptionLocked(exchange, topic);
        }
        break;
      }
      // Once cancelled, other errors count as part of the teardown too and are not logged as
      // errors.
      if (base::Is(frame.error(), bus::socket::ErrClosed) || cancelled.IsClosed()) break;
      logger.Error("forwarder receive error", "exchange", exchange, "topic", topic, "error",
                   frame.error());
      // Keeps a lasting error from spinning the loop, yet ends early on cancellation.
      cancelled.WaitFor(options_.forwarder_error_pause);
      continue;
    }

    auto parsed = bus::v1::ParseFrame(*frame);
    if (!parsed && base::Is(parsed.error(), bus::v1::ErrFrameWithoutTopic)) {
      // fetch_add returns the count before the addition, so the first drop is logged as 1. Both
      // kinds of parse failure share this counter.
      const auto total = forwarderDroppedMalformed.fetch_add(1) + 1;
      logger.Warn("dropping malformed bus message (no newline separator)", "reason",
                  "message bus payload did not contain the required topic separator", "action",
                  "message was discarded; correct the publishing component envelope", "exchange",
                  exchange, "topic", topic, "dropped_malformed_total", total);
      continue;
    }
    if (!parsed) {
      const auto total = forwarderDroppedMalformed.fetch_add(1) + 1;
      logger.Error("dropping bus message with unparseable envelope", "exchange", exchange, "topic",
                   topic, "dropped_malformed_total", total, "error", parsed.error());
      continue;
    }
    // Points into parsed, which lives until the end of this iteration. The topic and payload are
    // moved out below and must not be read from parsed afterwards.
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
      std::shared_lock lock(mu);
      // The copied pointer keeps the queue alive during the push, even if receiveChan is replaced
      // after the lock is released.
      queue = receiveChan;
    }
    if (queue && queue->PushUntil(std::move(message),
                                  std::chrono::steady_clock::now() + send_deadline, cancelled)) {
      continue;
    }
    // The causes of a failed push are told apart in order: cancellation, then a missing or closed
    // queue, and what remains is a queue still full at the deadline. Only that last case keeps the
    // forwarder running.
    if (queue && cancelled.IsClosed()) {
      forwarderDroppedCancelled.fetch_add(1);
      logger.Debug("bus message discarded during forwarder teardown", "exchange", exchange, "topic",
                   topic);
      break;
    }
    // The stream's teardown closes its queue: a message that finds it closed never reached the
    // plugin, exactly like one that found no stream.
    if (!queue || queue->IsClosed()) {
      forwarderDroppedNilChan.fetch_add(1);
      logger.Debug("bus message discarded during receive stream teardown", "exchange", exchange,
                   "topic", topic);
      break;
    }
    const auto total = forwarderDroppedFull.fetch_add(1) + 1;
    logger.Warn(
        "dropping bus message: receive channel full past wedge-aligned deadline (safety net; "
        "wedge reset normally fires first — watch dropped_cancelled)",
        "reason", "plugin receive channel remained full beyond the delivery deadline", "action",
        "message was discarded; inspect plugin receive throughput and wedge resets", "exchange",
        exchange, "topic", topic, "send_deadline", send_deadline, "dropped_full_total", total);
  }
  logger.Trace("subscription forwarder ended", "exchange", exchange, "topic", topic);
}

}  // namespace belmoric::grpc_server
