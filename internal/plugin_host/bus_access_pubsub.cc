/*
 * Serves the plugin's Publish, Subscribe and Unsubscribe calls, each of which admits the caller
 * before it looks at the request's fields. Publish hands a checked message to the bus. Subscribe
 * opens a bus socket, records it under mu_ and queues its first arming for the forwarder task.
 * subscriptions_ maps exchange, then topic, to the live subscription, and subscription_count_ is
 * its total size; both change together under the writer lock.
 */
#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "internal/bus/socket/errors.h"
#include "internal/plugin_host/agent_owned_topics.h"
#include "internal/plugin_host/message_limits.h"
#include "internal/plugin_host/metadata.h"
#include "internal/plugin_host/plugin_bus_access.h"

namespace belmoric::plugin_host {
namespace {

// Stays the map key as it is, so a wildcard subscription is removed by passing "*" again.
constexpr std::string_view kWildcardTopic = "*";

// How records show a topic: the wildcard subscription by name.
std::string_view auditTopic(std::string_view topic) {
  return topic == kWildcardTopic ? std::string_view("wildcard") : topic;
}

grpc::Status SubscriptionLimitReached(std::size_t limit) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("subscription limit reached: a plugin holds at most {} "
                                  "subscriptions (agent.plugin_limits.max_subscriptions)",
                                  limit));
}

}  // namespace

namespace pb = ::plugin::v1;

grpc::Status PluginBusAccess::Publish(const CallCredentials& caller,
                                      const pb::PublishRequest& request) {
  auto name = registration_.Admit(caller, request);
  if (!name) return name.error();
  if (!request.has_message()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "PublishRequest.Message cannot be nil");
  }
  if (request.exchange().empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "PublishRequest.Exchange cannot be empty");
  }
  const pb::BusMessage& message = request.message();
  if (message.topic().empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "PublishRequest.Message.Topic cannot be empty for PUB/SUB");
  }
  // Refused before the bus sees the message. On the plugin event exchange "ready.abc" is refused
  // because it begins with "ready.", while "already.abc" passes.
  if (AgentOwnsTopic(request.exchange(), message.topic())) {
    // Admit limits how often this is logged. When it returns nothing the record is skipped, but
    // the call is still refused below.
    if (auto held_back = log_.Admit("plugin publish to an agent-owned topic refused")) {
      logger_.Warn("plugin publish to an agent-owned topic refused", "reason",
                   "plugin attempted to publish an event that only the agent may publish", "action",
                   "message was discarded; the plugin must use its own topics or lifecycle calls",
                   "plugin_name", *name, "exchange", request.exchange(), "topic", message.topic(),
                   logging::SuppressedRecords(*held_back));
    }
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        fmt::format("topic '{}' of exchange '{}' is published by the agent only",
                                    message.topic(), request.exchange()));
  }
  // Of the message only topic and payload count: the source, time and metadata a plugin puts
  // there are its own claims, and the bus stamps its own.
  core::Metadata metadata = sanitizeMetadata(env_.plugin_id, *name, &request.metadata());
  if (auto published = env_.bus->Publish(request.exchange(), message.topic(), env_.plugin_id,
                                         metadata, message.payload());
      !published) {
    logger_.Error("error publishing message via central bus", "plugin_name", *name, "exchange",
                  request.exchange(), "topic", message.topic(), "error", published.error());
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "Failed to publish message to bus: " + published.error().Message());
  }
  return grpc::Status::OK;
}

grpc::Status PluginBusAccess::Subscribe(const CallCredentials& caller,
                                        const pb::SubscribeRequest& request,
                                        pb::SubscribeResponse& response) {
  auto name = registration_.Admit(caller, request, [this](const grpc::Status& refusal) {
    log_.AuthenticationRejected("subscription", refusal);
  });
  if (!name) return name.error();
  const std::string& exchange = request.exchange();
  const std::string& topic = request.topic();
  if (exchange.empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "exchange cannot be empty");
  }
  if (topic.empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "topic cannot be empty");
  }

  // Checked before the bus is asked, so that a refused subscription creates no exchange and no
  // socket; checked again below, where concurrent calls meet.
  const std::size_t limit = env_.options.limits.max_subscriptions;
  // A topic already held is let through at the limit, since it replaces its predecessor and adds
  // nothing to the count. With a limit of 3 and 3 held, a fourth topic is refused and a repeat of
  // one of the three is accepted.
  auto at_limit = [&]() BELMORIC_REQUIRES_SHARED(mu_) {
    return subscription_count_ >= limit && !findSubscriptionLocked(exchange, topic);
  };
  auto refuse = [&] {
    log_.LimitReached(*name, "agent.plugin_limits.max_subscriptions", limit);
    return SubscriptionLimitReached(limit);
  };
  {
    base::ReaderLock lock(mu_);
    if (at_limit()) return refuse();
  }

  std::vector<std::string> prefixes;
  // The wildcard leaves the list empty. Topics match by byte prefix, so passing "*" on would
  // select just the topics that begin with an asterisk.
  if (topic != kWildcardTopic) prefixes.push_back(topic);
  // Called without mu_, so a slow bus does not hold up the forwarder or other calls.
  auto socket = env_.bus->Subscribe(exchange, prefixes);
  if (!socket) {
    logger_.Error("msgbus.subscribe failed", "plugin_name", *name, "exchange", exchange, "topic",
                  topic, "error", socket.error());
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "failed to subscribe: " + socket.error().Message());
  }
  SubscriptionPtr subscription;
  {
    // The check and the insertion share one writer lock. With a limit of 3 and 2 held, two
    // concurrent calls can both pass the first check; here one makes the count 3 and the other is
    // refused.
    base::WriterLock lock(mu_);
    if (!at_limit()) subscription = addSubscriptionLocked(*name, *socket, exchange, topic);
  }
  // No subscription owns the socket of a refused call, so it has to be closed here.
  if (!subscription) {
    (void)(*socket)->Close();
    return refuse();
  }
  // Messages that arrive before a Receive stream opens wait in the socket's own queue: the
  // forwarder arms the socket once a stream is open.
  logger_.Trace("subscription forwarder started", "exchange", exchange, "topic", topic);
  // The weak pointer keeps a waiting job from prolonging a subscription that ended before a stream
  // opened; the job then does nothing.
  forwarding_->PushFor(subscription, [this, weak = std::weak_ptr(subscription)] {
    if (auto live = weak.lock()) armSubscription(live);
  });
  logger_.Debug("plugin bus subscription established", "plugin_name", *name, "exchange", exchange,
                "topic", auditTopic(topic));
  response.set_success(true);
  return grpc::Status::OK;
}

// The caller holds mu_ exclusively and has already checked the limit. The new context derives from
// env_.stopping, so the service's stop ends the subscription without a walk over the map.
PluginBusAccess::SubscriptionPtr PluginBusAccess::addSubscriptionLocked(
    const std::string& plugin_name, const bus::socket::SocketPtr& socket,
    const std::string& exchange, const std::string& topic) {
  auto [sub_ctx, sub_cancel] = base::WithCancel(env_.stopping);
  auto subscription = std::make_shared<subscriptionInfo>(
      subscriptionInfo{socket, sub_ctx, sub_cancel, exchange, topic});
  // The socket's life is the subscription's: whatever ends the subscription (Unsubscribe, a
  // replacement, the Receive teardown or the service's stop) closes it, which also wakes its
  // forwarder at once.
  sub_ctx.Done().OnClose([socket] { (void)socket->Close(); });
  // The old subscription is closed before its map entry is overwritten, as the map would no longer
  // lead to it. The count grows only for a new exchange and topic pair.
  if (auto old = findSubscriptionLocked(exchange, topic)) {
    logger_.Debug("plugin already subscribed to", "plugin_name", plugin_name, "exchange", exchange,
                  "topic", auditTopic(topic));
    CloseSubscription(*old);
  } else {
    ++subscription_count_;
  }
  subscriptions_[exchange][topic] = subscription;
  // std::exchange returns the earlier value, so only the first subscription starts the task. Later
  // ones share it, and the flag is never reset here, even when the map becomes empty.
  if (!std::exchange(forwarder_started_, true)) {
    tasks_.Go("subscription-forwarder", [this] { forwardSubscriptionMessages(); });
  }
  return subscription;
}

// Removing a subscription that does not exist succeeds too, so a repeated call does no harm. Empty
// fields are reported in the response with an OK status, unlike in Subscribe, which returns
// INVALID_ARGUMENT.
grpc::Status PluginBusAccess::Unsubscribe(const CallCredentials& caller,
                                          const pb::UnsubscribeRequest& request,
                                          pb::UnsubscribeResponse& response) {
  auto name = registration_.Admit(caller, request);
  if (!name) return name.error();
  const std::string& exchange = request.exchange();
  const std::string& topic = request.topic();
  if (exchange.empty() || topic.empty()) {
    response.set_success(false);
    response.set_error_message("Exchange and Topic cannot be empty for Unsubscribe");
    return grpc::Status::OK;
  }
  // Held until the return, so the topics listed in the response are those left right after this
  // removal.
  base::WriterLock lock(mu_);
  if (auto subscription = findSubscriptionLocked(exchange, topic)) {
    CloseSubscription(*subscription);
    RemoveSubscriptionLocked(exchange, topic);
    logger_.Debug("plugin bus subscription removed", "plugin_name", *name, "exchange", exchange,
                  "topic", auditTopic(topic));
  } else {
    logger_.Debug("no active subscription found matching", "plugin_name", *name, "exchange",
                  exchange, "topic", topic);
  }
  response.set_success(true);
  for (auto& entry : getCurrentTopicsLocked())
    response.add_current_topics(std::move(entry));
  return grpc::Status::OK;
}

// Gives one entry per subscription, such as "exchange='a' topic='b'". The wildcard appears as "*"
// here, not under the name used in records. The caller holds mu_.
std::vector<std::string> PluginBusAccess::getCurrentTopicsLocked() const {
  std::vector<std::string> topics;
  for (const auto& [exchange, by_topic] : subscriptions_) {
    for (const auto& [topic, subscription] : by_topic) {
      topics.push_back(fmt::format("exchange='{}' topic='{}'", exchange, topic));
    }
  }
  return topics;
}

// Uses find and not operator[], which would insert an empty entry for an unknown exchange;
// Subscribe calls this under a reader lock, where the map must not change.
PluginBusAccess::SubscriptionPtr PluginBusAccess::findSubscriptionLocked(
    const std::string& exchange, const std::string& topic) const {
  auto by_topic = subscriptions_.find(exchange);
  if (by_topic == subscriptions_.end()) return nullptr;
  auto found = by_topic->second.find(topic);
  return found == by_topic->second.end() ? nullptr : found->second;
}

// Only forgets the subscription; callers close it first. erase returns 0 or 1, so an unknown topic
// leaves the count as it was, and an exchange without topics is dropped from the map.
void PluginBusAccess::RemoveSubscriptionLocked(const std::string& exchange,
                                               const std::string& topic) {
  auto by_topic = subscriptions_.find(exchange);
  if (by_topic == subscriptions_.end()) return;
  subscription_count_ -= by_topic->second.erase(topic);
  if (by_topic->second.empty()) subscriptions_.erase(by_topic);
}

void PluginBusAccess::CloseSubscription(const subscriptionInfo& subscription) const {
  // Cancelling also wakes a forwardFrame that waits for room in the queue. The hook set in
  // addSubscriptionLocked closes the socket on cancellation, so the Close below may find it closed
  // already, and ErrClosed is not logged.
  subscription.cancel();
  if (auto closed = subscription.socket->Close();
      !closed && !base::Is(closed.error(), bus::socket::ErrClosed)) {
    logger_.Error("error closing subscription handler", "error", closed.error());
  }
}

}  // namespace belmoric::plugin_host
