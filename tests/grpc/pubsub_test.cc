// Publish, subscribe, the one Receive stream and unsubscribe, with the bounded hand-over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/simulated_clock.h"
#include "internal/base/testing/thread_census.h"
#include "internal/bus/socket/errors.h"
#include "tests/grpc/harness.h"

namespace belmoric::plugin_host::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

const std::string kExchange = "demo.v1.events";

std::vector<std::string> Topics(const pb::UnsubscribeResponse& response) {
  return {response.current_topics().begin(), response.current_topics().end()};
}

// The payloads of the next `count` messages on the stream, each waited for as long as a busy
// machine may need, and of any that follow them within a short while.
std::vector<std::string> Payloads(testplugin::ReceiveStream& stream, std::size_t count) {
  std::vector<std::string> payloads;
  while (payloads.size() < count) {
    auto message = stream.Next(5s);
    if (!message) return payloads;
    payloads.push_back(message->payload());
  }
  while (auto extra = stream.Next(1s))
    payloads.push_back(extra->payload());
  return payloads;
}

TEST(PublishTest, ReachesTheBusInThePluginsNameWithReservedKeysReplaced) {
  Harness h;
  h.RegisterPlugin();
  BusProbe probe(h.bus(), kExchange, {});

  pb::PublishRequest request;
  request.set_exchange(kExchange);
  request.mutable_message()->set_topic("job.done");
  request.mutable_message()->set_payload("42");
  // What a plugin claims inside the message itself is not used.
  request.mutable_message()->set_source("somebody.else");
  (*request.mutable_message()->mutable_metadata())["inner"] = "x";
  (*request.mutable_metadata())["__source"] = "spoofed";
  (*request.mutable_metadata())["__rpc_error"] = "spoofed";
  (*request.mutable_metadata())["kind"] = "report";
  ASSERT_TRUE(h.plugin().Publish(request).ok());

  auto frame = probe.Next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->topic, "job.done");
  EXPECT_EQ(frame->envelope.source(), kPluginID);
  EXPECT_EQ(frame->envelope.payload(), "42");
  EXPECT_THAT(bus::v1::MetadataOf(frame->envelope),
              UnorderedElementsAre(Pair("kind", "report"), Pair("__source", kPluginID)));

  std::vector<std::string> discarded;
  for (const auto& record : h.RecordsOf("discarding reserved metadata key from plugin request")) {
    EXPECT_EQ(record.level, logging::kLevelWarn);
    EXPECT_EQ(Harness::Attr(record, "plugin_name"), "demo");
    discarded.push_back(Harness::Attr(record, "key"));
  }
  EXPECT_THAT(discarded, UnorderedElementsAre("__source", "__rpc_error"));
}

TEST(PublishTest, MalformedRequestsAndBusRefusals) {
  Harness h;
  h.RegisterPlugin();
  struct Case {
    const char* name;
    bool with_message;
    std::string exchange;
    std::string topic;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no message", false, kExchange, "", grpc::StatusCode::INVALID_ARGUMENT,
       "PublishRequest.Message cannot be nil"},
      {"no exchange", true, "", "t", grpc::StatusCode::INVALID_ARGUMENT,
       "PublishRequest.Exchange cannot be empty"},
      {"no topic", true, kExchange, "", grpc::StatusCode::INVALID_ARGUMENT,
       "PublishRequest.Message.Topic cannot be empty for PUB/SUB"},
      {"bad exchange name", true, "demo", "t", grpc::StatusCode::INTERNAL,
       "Failed to publish message to bus: failed to access exchange: invalid exchange name "
       "format: 'demo'. Must be <NAMESPACE>[.<NAMESPACE>...].v<N>.<SUFFIX>"},
      {"bad topic", true, kExchange, "a/b", grpc::StatusCode::INTERNAL,
       "Failed to publish message to bus: invalid topic format: 'a/b'. Must contain only "
       "alphanumeric, dot, underscore, hyphen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::PublishRequest request;
    request.set_exchange(c.exchange);
    if (c.with_message) request.mutable_message()->set_topic(c.topic);
    auto status = h.plugin().Publish(request);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
  EXPECT_THAT(h.RecordsOf("error publishing message via central bus"), SizeIs(2));
}

TEST(PublishTest, TheAgentsOwnEventsAreRefusedAndNeverReachTheBus) {
  Harness h;
  h.RegisterPlugin();
  struct Case {
    std::string exchange;
    std::string topic;
    bool refused;
  };
  const std::vector<Case> cases = {
      // A shutdown request in the agent's name, and every other internal topic.
      {"agent.v1.internal", "shutdown", true},
      {"agent.v1.internal", "logging_changed", true},
      // Ending another plugin's stream, or pinging in another participant's name.
      {"stream.v1.event", "deleted.3f2a", true},
      {"stream.v1.event", "ping.listen.3f2a", true},
      // Lifecycle events of instances, this plugin's own included: those come from its
      // lifecycle calls and from the runtime.
      {"plugin.v1.event", "ready.database.Zz9yX8wV", true},
      {"plugin.v1.event", "startfailed.database.Zz9yX8wV", true},
      {"plugin.v1.event", "heartbeat." + kPluginID, true},
      {"plugin.v1.event", "stopped.other.Qq1wE2rT", true},
      {"plugin.v1.event", "restart.scheduled.other.Qq1wE2rT", true},
      {"plugin.v1.event", "error.registertimeout.other.Qq1wE2rT", true},
      {"plugin.v1.event", "workload.idle.other", true},
      // The agent's calls to start its plugins and to reconcile its autostart list, each of
      // which would restart one an operator stopped.
      {"plugin.v1.event", "autostart.begin", true},
      {"plugin.v1.event", "autostart.changed", true},
      // The exchange's other topics stay open to plugins, as does any other exchange.
      {"plugin.v1.event", "readiness.report", false},
      {kExchange, "ready.database.Zz9yX8wV", false},
      {kExchange, "shutdown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exchange + " " + c.topic);
    BusProbe probe(h.bus(), c.exchange, {});
    auto status = h.plugin().Publish(c.exchange, c.topic, "forged");
    if (c.refused) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(status.error_message(), "topic '" + c.topic + "' of exchange '" + c.exchange +
                                            "' is published by the agent only");
    } else {
      EXPECT_TRUE(status.ok()) << status.error_message();
    }
    // A publication of the agent after the plugin's: the first frame the subscriber sees tells
    // whether the plugin's went through.
    ASSERT_TRUE(h.bus().Publish(c.exchange, "marker", "agent-core:test", {}, {}));
    auto first = probe.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->topic, c.refused ? "marker" : c.topic);
  }
  auto refused = h.RecordsOf("plugin publish to an agent-owned topic refused");
  // One record for each of the first ten refusals; the plugin's later ones are held back.
  ASSERT_THAT(refused, SizeIs(10));
  EXPECT_EQ(refused[0].level, logging::kLevelWarn);
  EXPECT_EQ(Harness::Attr(refused[0], "exchange"), "agent.v1.internal");
  EXPECT_EQ(Harness::Attr(refused[0], "topic"), "shutdown");
}

TEST(PublishTest, MessagesAboveTheCeilingAreRefusedLikeTheTransportWould) {
  Harness h;
  h.RegisterPlugin();
  auto status = h.plugin().Publish(kExchange, "big", std::string(4194304 + 1, 'b'));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_THAT(status.error_message(), ::testing::HasSubstr("larger than max ("));
  EXPECT_THAT(status.error_message(), ::testing::HasSubstr(" vs. 4194304)"));
}

TEST(SubscribeTest, DeliversWhatSubscriptionsCatchWithTheRealTopic) {
  Harness h;
  h.RegisterPlugin();
  // Made before the stream opens: what is published meanwhile waits at the bus.
  ASSERT_TRUE(h.plugin().Subscribe(kExchange, "ready.").ok());
  ASSERT_TRUE(h.bus().Publish(kExchange, "ready.database.x1", "agent-core:test",
                              {{"__rpc_method", "kept"}}, "early"));
  auto receive = h.plugin().OpenReceive();
  auto early = receive->Next(3s);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->topic(), "ready.database.x1");
  EXPECT_EQ(early->exchange(), kExchange);
  EXPECT_EQ(early->source(), "agent-core:test");
  EXPECT_EQ(early->payload(), "early");
  EXPECT_GT(early->timestamp(), 0u);
  // Metadata is passed on unchanged, reserved keys included.
  EXPECT_THAT(early->metadata(), UnorderedElementsAre(Pair("__rpc_method", "kept")));

  // Two subscriptions that both match deliver twice.
  ASSERT_TRUE(h.plugin().Subscribe(kExchange, "*").ok());
  ASSERT_TRUE(h.bus().Publish(kExchange, "ready.api.x2", "agent-core:test", {}, "both"));
  ASSERT_TRUE(h.bus().Publish(kExchange, "other", "agent-core:test", {}, "wildcard only"));
  EXPECT_THAT(Payloads(*receive, 3), UnorderedElementsAre("both", "both", "wildcard only"));
}

TEST(SubscribeTest, SubscribeAndUnsubscribeKeepOneEntryPerExchangeAndTopic) {
  Harness h;
  h.RegisterPlugin();
  auto receive = h.plugin().OpenReceive();
  EXPECT_EQ(h.plugin().Subscribe("", "t").error_message(), "exchange cannot be empty");
  EXPECT_EQ(h.plugin().Subscribe(kExchange, "").error_message(), "topic cannot be empty");
  auto refused = h.plugin().Subscribe("bad", "t");
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(refused.error_message(),
              ::testing::StartsWith("failed to subscribe: invalid exchange name format"));

  pb::SubscribeResponse subscribed;
  ASSERT_TRUE(h.plugin().Subscribe(kExchange, "a.", &subscribed).ok());
  EXPECT_TRUE(subscribed.success());
  EXPECT_THAT(subscribed.current_topics(), IsEmpty());
  // A repeat replaces the subscription: one socket, one forwarder, one delivery.
  ASSERT_TRUE(h.plugin().Subscribe(kExchange, "a.").ok());
  ASSERT_TRUE(h.plugin().Subscribe(kExchange, "*").ok());
  ASSERT_TRUE(h.plugin().Subscribe("demo.v1.other", "b").ok());
  ASSERT_TRUE(h.bus().Publish(kExchange, "a.1", "agent-core:test", {}, "once"));
  EXPECT_THAT(Payloads(*receive, 2), UnorderedElementsAre("once", "once"));  // "a." and "*"

  pb::UnsubscribeResponse response;
  ASSERT_TRUE(h.plugin().Unsubscribe(kExchange, "*", &response).ok());
  EXPECT_TRUE(response.success());
  EXPECT_THAT(Topics(response), UnorderedElementsAre("exchange='demo.v1.events' topic='a.'",
                                                     "exchange='demo.v1.other' topic='b'"));
  ASSERT_TRUE(h.plugin().Unsubscribe(kExchange, "never", &response).ok());
  EXPECT_TRUE(response.success());
  EXPECT_THAT(Topics(response), SizeIs(2));
  ASSERT_TRUE(h.plugin().Unsubscribe("demo.v1.other", "b", &response).ok());
  EXPECT_THAT(Topics(response), UnorderedElementsAre("exchange='demo.v1.events' topic='a.'"));

  ASSERT_TRUE(h.plugin().Unsubscribe(kExchange, "", &response).ok());
  EXPECT_FALSE(response.success());
  EXPECT_EQ(response.error_message(), "Exchange and Topic cannot be empty for Unsubscribe");
}

TEST(SubscribeTest, SubscriptionsBeyondTheLimitAreRefusedAndRecordedOnce) {
  HarnessOptions options;
  options.service.limits.max_subscriptions = 3;
  Harness h(options);
  h.RegisterPlugin();
  for (const char* topic : {"a", "b", "c"})
    ASSERT_TRUE(h.plugin().Subscribe(kExchange, topic).ok()) << topic;
  for (const char* topic : {"d", "e", "f"}) {
    auto refused = h.plugin().Subscribe("demo.v1.fresh", topic);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << topic;
    EXPECT_THAT(refused.error_message(), HasSubstr("at most 3 subscriptions"));
  }
  // A refused subscription made nothing on the bus.
  EXPECT_FALSE(h.bus().GetExchangeAddress("demo.v1.fresh"));
  // A repeat of one held replaces it and counts once; one given up makes room for another.
  ASSERT_TRUE(h.plugin().Subscribe(kExchange, "a").ok());
  ASSERT_TRUE(h.plugin().Unsubscribe(kExchange, "b").ok());
  ASSERT_TRUE(h.plugin().Subscribe(kExchange, "d").ok());
  EXPECT_EQ(h.plugin().Subscribe(kExchange, "e").error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);

  const auto records = h.RecordsOf("plugin call refused: limit reached");
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].level, logging::kLevelWarn);
  EXPECT_EQ(Harness::Attr(records[0], "plugin_name"), "demo");
  EXPECT_EQ(Harness::Attr(records[0], "limit"), "agent.plugin_limits.max_subscriptions");
  EXPECT_EQ(Harness::Attr(records[0], "limit_value"), "3");
  // The first refusal's record, with none held back before it.
  EXPECT_EQ(Harness::Attr(records[0], "suppressed"), "<absent>");
}

TEST(ReceiveTest, OneStreamAtATimeAndSubscriptionsEndWithIt) {
  Harness h;
  h.RegisterPlugin();
  auto first = h.plugin().OpenReceive();
  ASSERT_TRUE(h.plugin().Subscribe(kExchange, "*").ok());
  // The subscription's socket, which the test watches being closed; the agent takes from it
  // without a receive deadline, and this one only guards the test against a hang.
  auto watched = h.raw_bus().HandedOut();
  ASSERT_THAT(watched, SizeIs(1));
  ASSERT_TRUE(
      watched[0]->SetOption(bus::socket::kOptionRecvDeadline, std::chrono::nanoseconds(5s)));
  // A message through the first stream shows that the agent has taken it as the open one.
  ASSERT_TRUE(h.bus().Publish(kExchange, "probe", "agent-core:test", {}, ""));
  auto probe = first->Next(5s);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->topic(), "probe");

  auto second = h.plugin().OpenReceive();
  auto refused = second->WaitEnd(3s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(refused->error_message(), "Receive stream already active");

  first->Cancel();
  ASSERT_TRUE(first->WaitEnd(3s));
  // The plugin sees its own cancellation at once; the agent's teardown of the stream follows and
  // ends the subscriptions with it. It holds them until it is through, so once it has closed a
  // socket the next call sees none left.
  auto closed = watched[0]->Recv();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), bus::socket::ErrClosed));
  pb::UnsubscribeResponse response;
  ASSERT_TRUE(h.plugin().Unsubscribe(kExchange, "x", &response).ok());
  EXPECT_THAT(Topics(response), IsEmpty());

  // With the first stream gone a new one is taken, and it carries nothing until the plugin
  // subscribes again.
  auto third = h.plugin().OpenReceive();
  ASSERT_TRUE(h.bus().Publish(kExchange, "lost", "agent-core:test", {}, ""));
  EXPECT_FALSE(third->Next(500ms));
  ASSERT_FALSE(third->WaitEnd(0ms));

  ASSERT_TRUE(h.plugin().Subscribe(kExchange, "*").ok());
  ASSERT_TRUE(h.bus().Publish(kExchange, "found", "agent-core:test", {}, ""));
  auto message = third->Next(3s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->topic(), "found");
}

TEST(ReceiveTest, FaultedSocketGivesUpOnlyItsOwnSubscription) {
  Harness h;
  h.RegisterPlugin();
  auto receive = h.plugin().OpenReceive();
  ASSERT_TRUE(h.plugin().Subscribe(std::string(RawFrameBus::kFaultyExchange), "*").ok());
  ASSERT_TRUE(h.plugin().Subscribe(kExchange, "*").ok());
  // Its forwarder ends after giving the subscription up.
  ASSERT_TRUE(h.WaitForRecord("subscription forwarder ended"));

  pb::UnsubscribeResponse response;
  ASSERT_TRUE(h.plugin().Unsubscribe(kExchange, "none", &response).ok());
  EXPECT_THAT(h.RecordsOf("subscription socket faulted"), SizeIs(1));
  EXPECT_THAT(Topics(response), UnorderedElementsAre("exchange='demo.v1.events' topic='*'"));
  ASSERT_TRUE(h.bus().Publish(kExchange, "still", "agent-core:test", {}, ""));
  auto message = receive->Next(3s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->topic(), "still");
}

TEST(ReceiveTest, StopEndsTheStreamAndClosesEverySubscriberSocket) {
  Harness h;
  h.RegisterPlugin();
  // Subscriptions made while no stream is open are kept waiting for one; Stop still closes
  // their sockets.
  ASSERT_TRUE(h.plugin().Subscribe(kExchange, "a").ok());
  ASSERT_TRUE(h.plugin().Subscribe(std::string(RawFrameBus::kRawExchange), "*").ok());
  auto sockets = h.raw_bus().HandedOut();
  ASSERT_THAT(sockets, SizeIs(2));
  for (auto& socket : sockets) {
    EXPECT_TRUE(socket->SetOption(bus::socket::kOptionRecvDeadline, std::chrono::nanoseconds(1)));
  }

  h.service().Stop();
  for (auto& socket : sockets) {
    auto closed = socket->Close();
    ASSERT_FALSE(closed);
    EXPECT_TRUE(base::Is(closed.error(), bus::socket::ErrClosed));
  }

  // A stream opened after Stop ends at once with the stop's status.
  auto receive = h.plugin().OpenReceive();
  auto end = receive->WaitEnd(3s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(end->error_message(), "server stopping");
}

TEST(ReceiveTest, OpenStreamEndsWithServerStoppingOnStop) {
  Harness h;
  h.RegisterPlugin();
  auto receive = h.plugin().OpenReceive();
  ASSERT_TRUE(h.plugin().Subscribe(kExchange, "*").ok());
  h.service().Stop();
  auto end = receive->WaitEnd(3s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(end->error_message(), "server stopping");
}

TEST(ReceiveTest, MessageAboveTheCeilingEndsTheStreamAndIsCountedAsLost) {
  Harness h;
  h.RegisterPlugin();
  auto receive = h.plugin().OpenReceive();
  ASSERT_TRUE(h.plugin().Subscribe(kExchange, "*").ok());
  ASSERT_TRUE(h.bus().Publish(kExchange, "small", "agent-core:test", {}, "fits"));
  ASSERT_TRUE(
      h.bus().Publish(kExchange, "big", "agent-core:test", {}, std::string(4194304 + 1, 'b')));

  auto end = receive->WaitEnd(5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(end->error_message(),
              ::testing::MatchesRegex("Failed to send message: rpc error: code = "
                                      "ResourceExhausted desc = grpc: trying to send message "
                                      "larger than max \\([0-9]+ vs\\. 4194304\\)"));
  auto first = receive->Next(1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->topic(), "small");
  EXPECT_FALSE(receive->Next(200ms));
  // The refused message never reached the plugin: it counts with the ones the teardown
  // abandoned.
  EXPECT_EQ(h.service().droppedMessageTotals().teardown, 1u);
  EXPECT_THAT(h.RecordsOf("error sending message via receive stream"), SizeIs(1));
}

TEST(ReceiveTest, PluginThatStopsReadingIsResetAndEveryLostMessageCounted) {
  HarnessOptions options;
  options.heartbeat_interval_sec = 1;
  options.service.heartbeat_period = 100ms;
  // Long enough for the forwarder to fill the queue before the reset; the reset's grace lets the
  // plugin read the status once it reads again.
  options.service.receive_send_timeout = 2s;
  options.small_windows = true;
  Harness h(std::move(options));
  h.RegisterPlugin();
  auto receive = h.plugin().OpenReceive();
  ASSERT_TRUE(h.plugin().Subscribe(kExchange, "*").ok());
  receive->PauseReading(true);

  // Enough to fill the transport's windows, then the 50-message queue, then to keep a
  // forwarder waiting for room: of a burst the subscriber socket keeps at least the newest 128.
  const std::string payload(64 * 1024, 'w');
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(h.bus().Publish(kExchange, "bulk", "agent-core:test", {}, payload));
  ASSERT_TRUE(h.WaitForRecord("receive stream send lane wedged; resetting stream", 10s));
  // A plugin that reads again within the reset grace still learns why the stream ended.
  receive->PauseReading(false);
  auto end = receive->WaitEnd(10s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(end->error_message(), "receive stream send wedged; stream reset");
  EXPECT_THAT(h.RecordsOf("receive stream send lane wedged; resetting stream"), SizeIs(1));

  // The teardown counts what it abandoned itself; the forwarder it cancelled counts its own
  // message once it wakes, which may be after the plugin has seen the end.
  ASSERT_TRUE(h.WaitForRecord("bus message discarded during forwarder teardown"));
  auto drops = h.service().droppedMessageTotals();
  EXPECT_EQ(drops.teardown, 50u);
  EXPECT_EQ(drops.cancelled, 1u);
  EXPECT_EQ(drops.full, 0u);
  auto teardown = h.RecordsOf("receive stream teardown abandoned buffered bus messages");
  ASSERT_THAT(teardown, SizeIs(1));
  EXPECT_EQ(Harness::Attr(teardown[0], "dropped_count"), "50");
}

// Hand-over deadlines on a clock that moves only when the test says so.
class ReceiveHandOverTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  static constexpr std::size_t kBig = 2 * 1024 * 1024;

  // A plugin whose Receive stream, with windows smaller than the message, has a big message's
  // hand-over waiting while the plugin does not read; the deadline of that hand-over.
  base::MonoClock::time_point StallUnderABigMessage(
      Harness& h, std::unique_ptr<testplugin::ReceiveStream>& receive) {
    receive = h.plugin().OpenReceive();
    EXPECT_TRUE(h.plugin().Subscribe(kExchange, "*").ok());
    EXPECT_TRUE(h.bus().Publish(kExchange, "probe", "agent-core:test", {}, "p"));
    EXPECT_TRUE(receive->Next(5s));

    // A read the plugin asked for before it paused would take the big message whole; a last
    // small message answers it, after which the plugin reads no more.
    EXPECT_TRUE(receive->WaitReadInFlight(5s));
    receive->PauseReading(true);
    EXPECT_TRUE(h.bus().Publish(kExchange, "last", "agent-core:test", {}, "l"));
    auto last = receive->Next(5s);
    EXPECT_EQ(last ? last->payload() : "none", "l");
    EXPECT_TRUE(receive->WaitReadingStopped(5s));
    // The small messages' hand-overs may still be completing; the big message's one is told
    // apart by its deadline, armed after this step.
    Advance(1s);
    const auto deadline = clock().Now() + PluginGRPCServerOptions{}.receive_send_timeout;
    EXPECT_TRUE(h.bus().Publish(kExchange, "big", "agent-core:test", {}, std::string(kBig, 'b')));
    // With no read in flight it cannot finish.
    EXPECT_TRUE(clock().WaitForDeadline(deadline));
    return deadline;
  }

  static HarnessOptions SmallWindows() {
    HarnessOptions options;
    options.small_windows = true;
    return options;
  }
};

TEST_F(ReceiveHandOverTest, StopDuringAHandOverEndsWithTheStopStatusInsideTheFailure) {
  Harness h(SmallWindows());
  h.RegisterPlugin();
  std::unique_ptr<testplugin::ReceiveStream> receive;
  StallUnderABigMessage(h, receive);
  ASSERT_FALSE(HasFailure());
  h.service().Stop();
  // Reading again before the server has given the hand-over up would let it finish.
  ASSERT_TRUE(h.WaitForRecord("error sending message via receive stream"));
  receive->PauseReading(false);
  auto end = receive->WaitEnd(5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(end->error_message(),
            "Failed to send message: rpc error: code = Canceled desc = server stopping");
  EXPECT_THAT(h.RecordsOf("error sending message via receive stream"), SizeIs(1));
}

// A plugin that stops reading while a message is under way, as one whose consumer stalls for
// seconds does, and reads again long after the agent gave up on it.
TEST_F(ReceiveHandOverTest, APluginThatStallsPastTheResetReadsWhyItEndedAndSubscribesAgain) {
  Harness h(SmallWindows());
  h.RegisterPlugin();
  std::unique_ptr<testplugin::ReceiveStream> receive;
  const auto reset_at = StallUnderABigMessage(h, receive);
  ASSERT_FALSE(HasFailure());
  clock().AdvanceTo(reset_at);
  ASSERT_TRUE(h.WaitForRecord("receive stream send lane wedged; resetting stream"));
  ASSERT_TRUE(clock().WaitForDeadline(reset_at + PluginGRPCServerOptions{}.receive_reset_grace));

  // Over twenty seconds without a read in all, well past the grace of the agent's other streams.
  Advance(10s);
  receive->PauseReading(false);
  auto under_way = receive->Next(5s);
  ASSERT_TRUE(under_way);
  EXPECT_EQ(under_way->topic(), "big");
  EXPECT_EQ(under_way->payload().size(), kBig);
  auto end = receive->WaitEnd(5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(end->error_message(), "receive stream send wedged; stream reset");

  // The reset took the subscriptions: a message published before the plugin subscribes again
  // on its new stream never reaches it.
  receive = h.plugin().OpenReceive();
  ASSERT_TRUE(h.bus().Publish(kExchange, "unheard", "agent-core:test", {}, "u"));
  ASSERT_TRUE(h.plugin().Subscribe(kExchange, "*").ok());
  ASSERT_TRUE(h.bus().Publish(kExchange, "heard", "agent-core:test", {}, "h"));
  auto next = receive->Next(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->topic(), "heard");
}

}  // namespace
}  // namespace belmoric::plugin_host::testing

namespace belmoric::plugin_host::testing {
namespace {

TEST(ReceiveTest, ManySubscriptionsShareOneForwarder) {
  HarnessOptions options;
  options.service.limits.max_subscriptions = 2000;
  Harness h(options);
  h.RegisterPlugin();
  auto receive = h.plugin().OpenReceive();
  ASSERT_TRUE(h.plugin().Subscribe(kExchange, "first").ok());
  const long before = base::testing::ThreadCensus::Of().Own();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(
        h.plugin()
            .Subscribe("many" + std::to_string(i % 50) + ".v1.events", "topic" + std::to_string(i))
            .ok());
  }
  // Room for a few tasks; a thread per subscription is far more. gRPC's pools are not counted:
  // some are sized by the machine's processors.
  EXPECT_LE(base::testing::ThreadCensus::Of().Own(), before + 8);
  ASSERT_TRUE(h.bus().Publish("many7.v1.events", "topic957", "agent-core:test", {}, "late"));
  auto message = receive->Next(5s);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->exchange(), "many7.v1.events");
  EXPECT_EQ(message->payload(), "late");
}

}  // namespace
}  // namespace belmoric::plugin_host::testing
