/*
 * Drives the publish, subscribe and unsubscribe calls of PluginBusAccess against a recording bus,
 * as a registered plugin and as a stranger. Each test builds its own ServiceParts and registers
 * the plugin first, since the credentials come from that. The checks look at three places: the
 * status or response the caller gets, what reached the bus, and which log records were written.
 * Small helpers build the requests and check on each call that the response agrees with the
 * status.
 */
#include "internal/plugin_host/plugin_bus_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/core/exchanges.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/plugin_host/service_parts_test_support.h"

namespace belmoric::plugin_host {
namespace {

using namespace std::chrono_literals;
using testing::ServiceParts;
using testing::Stranger;
namespace pb = ::plugin::v1;

// Without a topic the message stays unset. An empty topic is a different case: mutable_message()
// creates the message, which is then present but has no topic.
pb::PublishRequest PublishRequest(std::string exchange, std::optional<std::string> topic) {
  pb::PublishRequest request;
  request.set_exchange(std::move(exchange));
  if (topic) {
    request.mutable_message()->set_topic(*topic);
    request.mutable_message()->set_payload("payload");
  }
  return request;
}

// Every refusal is decided before the bus sees the message, and an agent-owned topic is refused
// whoever asks; what is published carries the plugin as its source and none of the keys the bus
// reserves for itself, whatever the plugin put there.
TEST(PluginBusAccessTest, PublishRefusesBeforeTheBusAndStampsThePluginAsSource) {
  ServiceParts parts;
  const CallCredentials plugin = parts.Register();
  // Each row is in order but for the one thing its name tells, so the expected status can come
  // only from that check.
  const struct {
    const char* name;
    CallCredentials caller;
    pb::PublishRequest request;
    grpc::StatusCode code;
    std::string message;
  } refused[] = {
      {"stranger", Stranger(), PublishRequest("demo.v1.events", "a"),
       grpc::StatusCode::UNAUTHENTICATED, "invalid instance secret"},
      {"no message", plugin, PublishRequest("demo.v1.events", std::nullopt),
       grpc::StatusCode::INVALID_ARGUMENT, "PublishRequest.Message cannot be nil"},
      {"no exchange", plugin, PublishRequest("", "a"), grpc::StatusCode::INVALID_ARGUMENT,
       "PublishRequest.Exchange cannot be empty"},
      {"no topic", plugin, PublishRequest("demo.v1.events", ""), grpc::StatusCode::INVALID_ARGUMENT,
       "PublishRequest.Message.Topic cannot be empty for PUB/SUB"},
      {"lifecycle topic", plugin,
       PublishRequest(std::string(core::kPluginEventExchange), "ready.other"),
       grpc::StatusCode::PERMISSION_DENIED,
       "topic 'ready.other' of exchange 'plugin.v1.event' is published by the agent only"},
      {"agent internal", plugin,
       PublishRequest(std::string(core::kAgentInternalExchange), "anything"),
       grpc::StatusCode::PERMISSION_DENIED,
       "topic 'anything' of exchange 'agent.v1.internal' is published by the agent only"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const grpc::Status status = parts.bus_access.Publish(c.caller, c.request);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
  // Covers the whole table at once: none of the refused calls left a message on the bus.
  EXPECT_TRUE(parts.bus->PublishedSoFar().empty());
  // The two PERMISSION_DENIED rows; the other refusals do not write this record.
  EXPECT_EQ(parts.records->RecordsOf("plugin publish to an agent-owned topic refused").size(), 2u);

  // A mix of keys: the forged "__source" must be replaced, "__rpc_error" dropped and "colour"
  // kept.
  pb::PublishRequest request = PublishRequest("demo.v1.events", "a");
  (*request.mutable_metadata())["__source"] = "someone.else";
  (*request.mutable_metadata())["__rpc_error"] = "forged";
  (*request.mutable_metadata())["colour"] = "blue";
  ASSERT_TRUE(parts.bus_access.Publish(plugin, request).ok());
  // A topic of the plugin event exchange that is not a lifecycle topic is the plugin's to use.
  ASSERT_TRUE(parts.bus_access
                  .Publish(plugin, PublishRequest(std::string(core::kPluginEventExchange),
                                                  "custom.progress"))
                  .ok());
  auto published = parts.bus->PublishedSoFar();
  // The request with the mixed metadata and the custom.progress one, in that order.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].exchange, "demo.v1.events");
  EXPECT_EQ(published[0].topic, "a");
  EXPECT_EQ(published[0].source, testing::kPluginID);
  EXPECT_EQ(published[0].payload, "payload");
  EXPECT_EQ(published[0].metadata,
            (core::Metadata{{"__source", std::string(testing::kPluginID)}, {"colour", "blue"}}));

  // Set last, because from here on the bus refuses what it is given. The call must then fail as
  // INTERNAL with the bus's own text at the end.
  parts.bus->OnPublish([](const testing::RecordingBus::Published&) -> base::Result<> {
    return base::Fail(base::Error("bus closed"));
  });
  const grpc::Status failed = parts.bus_access.Publish(plugin, PublishRequest("demo.v1.events", "a"));
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(failed.error_message(), "Failed to publish message to bus: bus closed");
}

pb::SubscribeRequest SubscribeRequest(std::string topic) {
  pb::SubscribeRequest request;
  request.set_exchange("demo.v1.events");
  request.set_topic(std::move(topic));
  return request;
}

// Expects success in the response exactly when the status is OK, so a refusal that left success
// set would show in any test using this.
grpc::Status Subscribe(ServiceParts& parts, const CallCredentials& caller, std::string topic) {
  pb::SubscribeResponse response;
  grpc::Status status = parts.bus_access.Subscribe(caller, SubscribeRequest(topic), response);
  EXPECT_EQ(response.success(), status.ok());
  return status;
}

// For requests that should succeed; returns the subscriptions the plugin still holds after the
// call.
std::vector<std::string> Unsubscribe(ServiceParts& parts, const CallCredentials& caller,
                                     std::string topic) {
  pb::UnsubscribeRequest request;
  request.set_exchange("demo.v1.events");
  request.set_topic(std::move(topic));
  pb::UnsubscribeResponse response;
  EXPECT_TRUE(parts.bus_access.Unsubscribe(caller, request, response).ok());
  EXPECT_TRUE(response.success());
  return {response.current_topics().begin(), response.current_topics().end()};
}

// At the limit a new subscription is refused before the bus is asked for a socket, a repeated one
// replaces its namesake, and an unsubscription makes room. The first refusal writes a WARN; the
// ones that follow within the records' interval are held back, and the next one after it says
// how many were.
TEST(PluginBusAccessTest, SubscriptionLimitRefusesBeforeTheBusIsAskedAndHoldsItsRecordsBack) {
  PluginGRPCServerOptions options;
  options.limits.max_subscriptions = 2;
  // Measured on the test's own clock, which moves by Advance, so the refusals below all fall
  // within one interval.
  options.plugin_records.interval = 60s;
  ServiceParts parts(std::move(options));
  const CallCredentials plugin = parts.Register();
  constexpr std::string_view kLimitRecord = "plugin call refused: limit reached";
  const std::string refusal =
      "subscription limit reached: a plugin holds at most 2 subscriptions "
      "(agent.plugin_limits.max_subscriptions)";

  ASSERT_TRUE(Subscribe(parts, plugin, "a").ok());
  ASSERT_TRUE(Subscribe(parts, plugin, "b").ok());
  // The first refusal is written and the other two are only counted, which the last check of the
  // test relies on.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const grpc::Status refused = Subscribe(parts, plugin, "c");
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refused.error_message(), refusal);
  }
  // Only "a" and "b" asked the bus for a socket; the three refused attempts did not.
  EXPECT_EQ(parts.bus->Subscribes(), 2);
  EXPECT_EQ(parts.records->RecordsOf(kLimitRecord).size(), 1u);

  // A replacement at the limit is no new subscription.
  ASSERT_TRUE(Subscribe(parts, plugin, "a").ok());
  // The replacement takes a new socket although the number of subscriptions stays at two.
  EXPECT_EQ(parts.bus->Subscribes(), 3);
  // "a" is listed once, so the replacement did not leave its predecessor behind.
  EXPECT_EQ(Unsubscribe(parts, plugin, "b"),
            (std::vector<std::string>{"exchange='demo.v1.events' topic='a'"}));
  ASSERT_TRUE(Subscribe(parts, plugin, "c").ok());
  // Leaving a topic that was never subscribed still succeeds and changes nothing.
  EXPECT_EQ(Unsubscribe(parts, plugin, "none"),
            (std::vector<std::string>{"exchange='demo.v1.events' topic='a'",
                                      "exchange='demo.v1.events' topic='c'"}));

  // One second past the 60 s interval, so the next refusal is written again. The plugin holds "a"
  // and "c", which makes "d" one too many.
  parts.clock.Advance(61s);
  EXPECT_EQ(Subscribe(parts, plugin, "d").error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  auto records = parts.records->RecordsOf(kLimitRecord);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(logging::testing::AttrText(records[1], "limit"),
            "agent.plugin_limits.max_subscriptions");
  EXPECT_EQ(testing::SuppressedCount(records[0]), 0u);
  // Three refusals of "c" less the one written leave two held back, and the record for "d" reports
  // them.
  EXPECT_EQ(testing::SuppressedCount(records[1]), 2u);
}

TEST(PluginBusAccessTest, SubscriptionCallsAreRefusedToAStrangerAndWithoutExchangeOrTopic) {
  ServiceParts parts;
  const CallCredentials plugin = parts.Register();
  EXPECT_EQ(Subscribe(parts, Stranger(), "a").error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(parts.records->Has("plugin subscription authentication rejected"));
  pb::SubscribeResponse response;
  // Built by hand because the Subscribe helper always fills in an exchange.
  pb::SubscribeRequest no_exchange = SubscribeRequest("a");
  no_exchange.clear_exchange();
  EXPECT_EQ(parts.bus_access.Subscribe(plugin, no_exchange, response).error_message(),
            "exchange cannot be empty");
  EXPECT_EQ(Subscribe(parts, plugin, "").error_message(), "topic cannot be empty");
  // Neither the stranger's call nor the two incomplete ones got as far as asking for a socket.
  EXPECT_EQ(parts.bus->Subscribes(), 0);

  // Has no topic, yet the stranger's call must end as UNAUTHENTICATED: the credentials are looked
  // at before the fields.
  pb::UnsubscribeRequest unsubscribe;
  unsubscribe.set_exchange("demo.v1.events");
  pb::UnsubscribeResponse unsubscribed;
  EXPECT_EQ(parts.bus_access.Unsubscribe(Stranger(), unsubscribe, unsubscribed).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  // Unlike Subscribe, which refuses a missing field through the status, this call ends OK and puts
  // the refusal in the response. A caller that looks only at the status would miss it.
  ASSERT_TRUE(parts.bus_access.Unsubscribe(plugin, unsubscribe, unsubscribed).ok());
  EXPECT_FALSE(unsubscribed.success());
  EXPECT_EQ(unsubscribed.error_message(), "Exchange and Topic cannot be empty for Unsubscribe");
}

}  // namespace
}  // namespace belmoric::plugin_host
