/*
 * Exercises the message bus through its public calls: creation from settings, the life of
 * exchanges and their patterns, delivery to subscribers, pair sockets and closing. The BusTest
 * cases use the fixture's bus_ and its recorded log records, while the NewBusTest cases build
 * their own bus from a FakeAgentConfig. Many checks compare whole error texts, so rewording an
 * error in the bus breaks them here. A published frame is read back from a subscriber's socket and
 * split by ParseFrame into topic and envelope. Loops over Recv end only when it fails, so a
 * receive deadline has to be set on the socket before such a loop.
 */
#include "internal/bus/v1/bus_v1.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/socket/test_util.h"
#include "internal/bus/v1/bus_test_support.h"
#include "internal/bus/v1/envelope/frame.h"
#include "internal/bus/v1/envelope/wire_fields.h"

namespace belmoric::bus::v1 {
namespace {

using namespace std::chrono_literals;
using testing::BusTest;
using testing::FakeAgentConfig;

// Zero and negative settings fall back to 10 s with a warning, while 7 is taken as 7 s without
// one. The log is observed by swapping the default logger for a recording one, which must happen
// before NewBus runs. A null config gives an error result, not a bus.
TEST(NewBusTest, DefaultTimeoutFromTheSettings) {
  auto records = std::make_shared<logging::testing::RecordingHandler>();
  logging::Logger previous = logging::Default();
  logging::SetDefault(logging::Logger(records));
  struct Case {
    std::int64_t configured;
    std::chrono::nanoseconds expected;
    bool warned;
  };
  for (const Case& c : {Case{0, 10s, true}, Case{-3, 10s, true}, Case{7, 7s, false}}) {
    // The handler keeps its records across the cases, so the count taken before NewBus marks where
    // this case's records begin.
    auto before = records->Records().size();
    FakeAgentConfig config(c.configured);
    auto bus = NewBus(&config);
    ASSERT_TRUE(bus);
    EXPECT_EQ((*bus)->DefaultTimeout(), c.expected) << c.configured;
    auto records_now = records->Records();
    std::vector<logging::Record> fresh(records_now.begin() + before, records_now.end());
    // The warning has to be the first new record; one logged later would count as not warned.
    bool warned = !fresh.empty() && fresh[0].level == logging::kLevelWarn &&
                  fresh[0].message == "communication timeout not configured, using default";
    EXPECT_EQ(warned, c.warned) << c.configured;
    if (warned) {
      std::vector<std::string> keys;
      for (const auto& attr : fresh[0].attrs)
        keys.push_back(attr.key);
      // The attribute keys are compared as a list, so their order matters as well as their names.
      EXPECT_EQ(keys, (std::vector<std::string>{"reason", "action", "default_timeout_seconds",
                                                "component"}));
    }
    EXPECT_EQ(fresh.back().message, "message bus v1 initialized");
  }
  // Puts back the logger that was the default before, so that later tests in this process do not
  // log into this recorder.
  logging::SetDefault(previous);

  auto missing = NewBus(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "agent config cannot be nil for NewBus");
}

// After DeclareAgentExchanges each of these names has an address before anything subscribes,
// publishes or serves on it. The loop then tries a subscription and a request on each, to show
// that neither changes the declared pattern.
TEST_F(BusTest, TheAgentsOwnExchangesStandFromTheStartWithTheirPatterns) {
  ASSERT_TRUE(DeclareAgentExchanges(*bus_));
  struct Case {
    std::string name;
    ExchangePattern pattern;
  };
  for (const Case& c :
       {Case{"agent.v1.internal", kPatternPubSub},
        Case{"plugin.lifecycle.v1.command", kPatternPubSub},
        Case{"agent-health.v1.event", kPatternPubSub}, Case{"plugin.v1.control", kPatternReqRep},
        Case{"database.v1.kv", kPatternReqRep},
        // The configuration sync of the agent's modules and of plugins built on the SDK: a
        // plugin's handler on one while nobody subscribed would fix it as request/reply.
        Case{"config.v1.sync", kPatternPubSub}, Case{"config.v1.ack", kPatternPubSub}}) {
    EXPECT_EQ(bus_->GetExchangeAddress(c.name).value_or("?"), "inproc://" + c.name);
    // Neither a subscriber that comes and goes nor a request takes the pattern away.
    auto subscriber = bus_->Subscribe(c.name, {});
    // Subscribing must succeed on the publish/subscribe names and be refused on the request/reply
    // ones, so one comparison covers both kinds.
    EXPECT_EQ(subscriber.has_value(), c.pattern == kPatternPubSub) << c.name;
    if (subscriber) {
      ASSERT_TRUE((*subscriber)->Close());
    }
    // The request fails on both kinds. On a publish/subscribe exchange the error names the pattern
    // conflict; on a request/reply exchange nothing was served, so it must fail without mentioning
    // a conflict.
    core::RpcReply reply = bus_->Request(c.name, "m", "s", {}, "", 1s);
    ASSERT_TRUE(reply.error) << c.name;
    const std::string existing(c.pattern);
    EXPECT_EQ(reply.error->Message().find("is already determined as '" + existing + "'") !=
                  std::string::npos,
              c.pattern == kPatternPubSub)
        << reply.error->Message();
    // The address is looked up again after the subscriber closed and the request failed: a
    // declared exchange outlives its users, unlike the undeclared one in the next test.
    EXPECT_EQ(bus_->GetExchangeAddress(c.name).value_or("?"), "inproc://" + c.name);
  }
}

// Exchanges that only plugins name come and go with what uses them: a plugin that subscribes to
// and leaves exchanges by the thousand, or publishes or sends requests where nobody listens,
// must not leave the agent holding a socket and table entries for every name it made up.
TEST_F(BusTest, AnExchangeNoModuleDeclaredLastsAsLongAsItsSubscribers) {
  const std::string name = "flood.v1.topic-1";
  auto first = bus_->Subscribe(name, {"a."});
  auto second = bus_->Subscribe(name, {});
  ASSERT_TRUE(first && second);
  ASSERT_TRUE((*first)->Close());
  // The two subscribers hold the exchange separately, so closing the first must not remove it.
  EXPECT_EQ(bus_->GetExchangeAddress(name).value_or("?"), "inproc://" + name)
      << "one subscriber is left";
  // While one subscriber remains the pattern still binds, and a handler is refused.
  EXPECT_EQ(bus_->Serve(name, [](auto&&...) { return core::RpcReply{}; }).error().Message(),
            "operation requires pattern 'reqrep', but exchange 'flood.v1.topic-1' is already "
            "determined as 'pubsub'");

  // Letting go of the last holder closes the socket too.
  second->reset();
  // The lookup follows the release directly, without waiting, so the exchange must be gone by the
  // time the last socket is let go.
  auto gone = bus_->GetExchangeAddress(name);
  ASSERT_FALSE(gone) << "still at " << *gone;
  EXPECT_EQ(gone.error().Message(), "exchange 'flood.v1.topic-1' not found or not yet created");
  // Its pattern went with it.
  core::RpcReply reply = bus_->Request(name, "m", "s", {}, "", 1s);
  // The error speaks of a missing handler and not of a pattern conflict, which shows that 'pubsub'
  // was forgotten.
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->Message(),
            "RPC error from exchange='flood.v1.topic-1' method='m': no handler registered for "
            "exchange 'flood.v1.topic-1'");
  // A new subscriber makes it again and hears what is published from then on.
  auto third = bus_->Subscribe(name, {});
  ASSERT_TRUE(third);
  // A frame that never arrives then fails the test after 5 s instead of blocking it for good.
  ASSERT_TRUE((*third)->SetOption(socket::kOptionRecvDeadline, std::chrono::nanoseconds(5s)));
  ASSERT_TRUE(bus_->Publish(name, "t", "s", {}, "after"));
  auto frame = (*third)->Recv();
  ASSERT_TRUE(frame);
  EXPECT_EQ(ParseFrame(*frame)->envelope.payload(), "after");
}

TEST_F(BusTest, PublishingOrRequestingWhereNobodyListensCreatesNothing) {
  ASSERT_TRUE(bus_->Publish("nobody.v1.events", "t", "s", {}, "lost"));
  // The first count rises to 1 although nobody received the message: publishing to no subscribers
  // is a success, not an error.
  EXPECT_EQ(bus_->PublishStats(), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
  EXPECT_FALSE(bus_->GetExchangeAddress("nobody.v1.events"));

  core::RpcReply unserved = bus_->Request("nobody.v1.rr", "m", "core", {}, "", 1s);
  ASSERT_TRUE(unserved.error);
  EXPECT_EQ(unserved.error->Message(),
            "RPC error from exchange='nobody.v1.rr' method='m': no handler registered for "
            "exchange 'nobody.v1.rr'");
  // The cause is given twice: the error puts the exchange and method in front of it, while the
  // metadata holds the bare cause and its origin, so that both forms have to be kept in step.
  EXPECT_EQ(unserved.metadata, (core::Metadata{{"__rpc_error",
                                                "no handler registered for "
                                                "exchange 'nobody.v1.rr'"},
                                               {"__rpc_error_source", "internal"}}));
  EXPECT_FALSE(bus_->GetExchangeAddress("nobody.v1.rr"));

  // Neither fixed a pattern.
  EXPECT_TRUE(bus_->Serve("nobody.v1.events", [](auto&&...) { return core::RpcReply{}; }));
  // Had the failed request above fixed the name as request/reply, this subscription would be
  // refused.
  EXPECT_TRUE(bus_->Subscribe("nobody.v1.rr", {}));
}

// The last subscriber of an exchange leaving while another subscribes, and a publication racing
// the exchange's removal: a subscriber that has its socket hears every publication made after it
// subscribed, and no publication fails because its exchange went.
TEST_F(BusTest, SubscribersThatComeAndGoNeverLoseTheOnesThatStay) {
  const std::string name = "churn.v1.events";
  std::atomic<bool> stop{false};
  std::vector<std::string> failures;
  // Guards failures, which several threads may append to; the test reads it without the lock only
  // after they are joined.
  base::Mutex failures_mu;
  std::vector<std::thread> churn;
  // Stops and joins the churn however the rounds end, a failed assertion among them.
  struct StopsAndJoins {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    // The flag is set before the joins because the threads loop until they see it; joining first
    // would wait forever.
    ~StopsAndJoins() {
      stop.store(true);
      for (auto& thread : threads)
        thread.join();
    }
  };
  std::optional<StopsAndJoins> joins(StopsAndJoins{stop, churn});
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&] {
      while (!stop.load()) {
        auto fleeting = bus_->Subscribe(name, {"never."});
        base::Result<> published = bus_->Publish(name, "noise", "s", {}, "");
        if (!fleeting || !published) {
          base::MutexLock lock(failures_mu);
          failures.push_back(!fleeting ? fleeting.error().Message() : published.error().Message());
          continue;
        }
        (void)(*fleeting)->Close();
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    auto staying = bus_->Subscribe(name, {"kept"});
    ASSERT_TRUE(staying) << staying.error().Message();
    // A lost publication shows up as a failed Recv that names the round, instead of a test that
    // hangs.
    ASSERT_TRUE((*staying)->SetOption(socket::kOptionRecvDeadline, std::chrono::nanoseconds(10s)));
    ASSERT_TRUE(bus_->Publish(name, "kept", "s", {}, std::to_string(round)));
    auto frame = (*staying)->Recv();
    ASSERT_TRUE(frame) << "round " << round << ": " << frame.error().Message();
    // The payload is the round number, so a frame belonging to another round would be noticed.
    EXPECT_EQ(ParseFrame(*frame)->envelope.payload(), std::to_string(round));
    // Closing gives up this round's hold on the exchange, so the next Subscribe may have to create
    // it anew.
    ASSERT_TRUE((*staying)->Close());
  }
  // Joins the threads now, since failures is read below without its lock.
  joins.reset();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(bus_->PublishStats().second, 0u);
}

// Publish has to check both the exchange name and the topic before it creates anything.
TEST_F(BusTest, RefusedNamesAndTopicsCreateNothing) {
  struct Case {
    std::string exchange;
    std::string topic;
    std::string error;
  };
  // A trailing newline is refused in names and topics alike. In a topic it would clash with the
  // newline that separates the topic from the envelope in a frame.
  const Case cases[] = {
      {"scheduler.v1", "t",
       "failed to access exchange: invalid exchange name format: 'scheduler.v1'. Must be "
       "<NAMESPACE>[.<NAMESPACE>...].v<N>.<SUFFIX>"},
      {"agent.v1.internal\n", "t",
       "failed to access exchange: invalid exchange name format: 'agent.v1.internal\n'. Must be "
       "<NAMESPACE>[.<NAMESPACE>...].v<N>.<SUFFIX>"},
      {"good.v1.name", "",
       "invalid topic format: ''. Must contain only alphanumeric, dot, underscore, hyphen"},
      {"good.v1.name", "a/b",
       "invalid topic format: 'a/b'. Must contain only alphanumeric, dot, underscore, hyphen"},
      {"good.v1.name", "topic\n",
       "invalid topic format: 'topic\n'. Must contain only alphanumeric, dot, underscore, "
       "hyphen"},
  };
  for (const auto& c : cases) {
    auto published = bus_->Publish(c.exchange, c.topic, "s", {}, "");
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().Message(), c.error);
    // This holds for "good.v1.name" too: a valid exchange name with a bad topic must leave no
    // exchange behind.
    EXPECT_EQ(bus_->GetExchangeAddress(c.exchange).error().Message(),
              fmt::format("exchange '{}' not found or not yet created", c.exchange));
  }
  // Refused publications are not counted, whereas one that merely finds no listener is.
  EXPECT_EQ(bus_->PublishStats().first, 0u);
}

// Serve comes first and fixes the name as request/reply, so the three later uses are refused. The
// cause is worded alike each time, but Publish and ConnectPair put their own prefix before it and
// Subscribe passes it on bare.
TEST_F(BusTest, PatternIsFixedByFirstUse) {
  ASSERT_TRUE(bus_->Serve("served.v1.rr", [](auto&&...) { return core::RpcReply{}; }));
  auto published = bus_->Publish("served.v1.rr", "t", "s", {}, "");
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().Message(),
            "failed to access exchange: operation requires pattern 'pubsub', but exchange "
            "'served.v1.rr' is already determined as 'reqrep'");
  auto subscribed = bus_->Subscribe("served.v1.rr", {});
  ASSERT_FALSE(subscribed);
  EXPECT_EQ(subscribed.error().Message(),
            "operation requires pattern 'pubsub', but exchange 'served.v1.rr' is already "
            "determined as 'reqrep'");
  auto paired = bus_->ConnectPair("served.v1.rr");
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().Message(),
            "failed to access PAIR exchange: operation requires pattern 'pair', but exchange "
            "'served.v1.rr' is already determined as 'reqrep'");

  // Names are compared exactly: another case is another exchange.
  EXPECT_TRUE(bus_->Publish("Served.v1.rr", "t", "s", {}, ""));
}

// Eight threads make the first use of a fresh name at once, half subscribing and half serving.
// Whichever pattern wins, each thread of that kind must succeed and each of the other kind must
// get a pattern error.
TEST_F(BusTest, ConcurrentFirstUsesAgreeOnOnePattern) {
  for (int round = 0; round < 20; ++round) {
    std::string name = "race.v1.n" + std::to_string(round);
    // Each thread writes only the slot of its own index and the vectors are never resized, so no
    // lock is needed; the slots are read after the joins.
    std::vector<std::string> errors(8);
    std::vector<socket::SocketPtr> subscribers(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        // The subscribers stay, so that the exchange keeps the pattern of whichever came first.
        if (i % 2 == 0) {
          auto subscribed = bus_->Subscribe(name, {});
          if (subscribed) {
            subscribers[i] = *subscribed;
          } else {
            errors[i] = subscribed.error().Message();
          }
          return;
        }
        auto served = bus_->Serve(name, [](auto&&...) { return core::RpcReply{}; });
        if (!served) errors[i] = served.error().Message();
      });
    }
    for (auto& thread : threads)
      thread.join();
    // Collects which kinds succeeded: even indexes subscribed, odd ones served. Two elements would
    // mean that both patterns were accepted for one name, none that nobody won.
    std::set<bool> winners_are_publishers;
    for (int i = 0; i < 8; ++i) {
      bool publisher = i % 2 == 0;
      if (errors[i].empty()) {
        winners_are_publishers.insert(publisher);
        continue;
      }
      std::string required = publisher ? "pubsub" : "reqrep";
      std::string existing = publisher ? "reqrep" : "pubsub";
      // Two wordings are valid, because a loser may find the pattern already set or lose it while
      // trying to set it. Which one appears depends on timing.
      EXPECT_TRUE(errors[i].ends_with(fmt::format("but exchange '{}' is already determined as '{}'",
                                                  name, existing)) ||
                  errors[i].ends_with(fmt::format(
                      "but exchange '{}' was concurrently determined as '{}'", name, existing)))
          << errors[i];
      EXPECT_NE(errors[i].find("requires pattern '" + required + "'"), std::string::npos);
    }
    EXPECT_EQ(winners_are_publishers.size(), 1u) << name;
  }
}

// A subscription with prefixes gets only the topics that begin with one of them; an empty list at
// Subscribe means every topic.
TEST_F(BusTest, SubscribersReceiveFramesByPrefix) {
  auto lifecycle = bus_->Subscribe("plugin.v1.event", {"ready.", "startfailed."});
  auto everything = bus_->Subscribe("plugin.v1.event", {});
  ASSERT_TRUE(lifecycle && everything);
  for (const auto& socket : {*lifecycle, *everything}) {
    // The short deadline is what ends the draining loop below once the queue is empty.
    ASSERT_TRUE(socket->SetOption(socket::kOptionRecvDeadline, std::chrono::nanoseconds(50ms)));
  }
  for (std::string topic : {"ready.db.ab12cd34", "heartbeat.db.ab12cd34", "startfailed.db"}) {
    ASSERT_TRUE(bus_->Publish("plugin.v1.event", topic, "agent-core:grpc", {{"k", "v"}}, "p"));
  }
  auto topics = [](const socket::SocketPtr& socket) {
    std::vector<std::string> seen;
    // Reads until Recv fails, normally on the deadline, and keeps the topics in order of arrival,
    // so the comparisons below check order too.
    while (auto frame = socket->Recv()) {
      auto split = ParseFrame(*frame);
      EXPECT_TRUE(split);
      if (!split) break;
      EXPECT_EQ(split->envelope.source(), "agent-core:grpc");
      EXPECT_EQ(split->envelope.payload(), "p");
      seen.push_back(split->topic);
    }
    return seen;
  };
  // "ready." and "startfailed." match the first and third topics; "heartbeat.db.ab12cd34" begins
  // with neither.
  EXPECT_EQ(topics(*lifecycle), (std::vector<std::string>{"ready.db.ab12cd34", "startfailed.db"}));
  EXPECT_EQ(
      topics(*everything),
      (std::vector<std::string>{"ready.db.ab12cd34", "heartbeat.db.ab12cd34", "startfailed.db"}));
}

TEST_F(BusTest, ShutdownPublicationOnTheWire) {
  // Prefixes are matched against the raw frame, so including the separator turns a prefix into an
  // exact topic: the frame of "shutdown.later" has a dot where this prefix has the newline.
  auto exact = bus_->Subscribe("agent.v1.internal", {"shutdown\n"});
  ASSERT_TRUE(exact);
  ASSERT_TRUE((*exact)->SetOption(socket::kOptionRecvDeadline, std::chrono::nanoseconds(50ms)));
  ASSERT_TRUE(bus_->Publish("agent.v1.internal", "shutdown.later", "core", {}, ""));
  ASSERT_TRUE(bus_->Publish("agent.v1.internal", "shutdown", "core",
                            {{"triggered_by", "agent-core:agent-control"}}, ""));
  auto frame = (*exact)->Recv();
  ASSERT_TRUE(frame);
  ASSERT_TRUE(frame->view().starts_with("shutdown\n"));
  // Skips the eight letters of "shutdown" and the newline, leaving the encoded envelope. Its
  // source, timestamp and metadata are set and its payload is empty, so just three field numbers
  // are expected.
  EXPECT_EQ(testing::FieldNumbers(frame->view().substr(9)), (std::set<int>{1, 2, 3}));
  EXPECT_FALSE((*exact)->Recv());  // "shutdown.later" did not match
}

// Nothing is read until all 200 messages are out. The queue drops its oldest frames instead of
// blocking or failing the publisher, so 200 - 128 = 72 are lost and numbers 72 to 199 remain.
TEST_F(BusTest, StalledSubscriberResumesWithTheNewest128) {
  auto stalled = bus_->Subscribe("agent-health.v1.event", {});
  ASSERT_TRUE(stalled);
  ASSERT_TRUE((*stalled)->SetOption(socket::kOptionRecvDeadline, std::chrono::nanoseconds(50ms)));
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(bus_->Publish("agent-health.v1.event", "snapshot", "s", {}, std::to_string(i)));
  }
  std::vector<std::string> payloads;
  while (auto frame = (*stalled)->Recv())
    payloads.push_back(ParseFrame(*frame)->envelope.payload());
  ASSERT_EQ(payloads.size(), 128u);
  EXPECT_EQ(payloads.front(), "72");
  EXPECT_EQ(payloads.back(), "199");
}

// Here the limit is in bytes. Zero and negative settings both select the default budget; with 4
// MiB a fourth frame, each being over 1 MiB, would no longer fit.
TEST(NewBusTest, SubscriberQueuesHoldWhatTheSettingAllows) {
  struct Case {
    std::int64_t configured;
    std::size_t kept;
  };
  // Frames of a little over 1 MiB each: the default budget keeps 15 of them, 4 MiB keeps 3.
  const std::string payload(1024 * 1024, 'p');
  for (const Case& c : {Case{0, 15}, Case{-1, 15}, Case{4 * 1024 * 1024, 3}}) {
    FakeAgentConfig config(5);
    config.bus_subscriber_queue_bytes = c.configured;
    auto bus = NewBus(&config);
    ASSERT_TRUE(bus);
    auto stalled = (*bus)->Subscribe("flood.v1.event", {});
    ASSERT_TRUE(stalled);
    for (int i = 0; i < 40; ++i) {
      // The index at the end of the payload tells the otherwise equal frames apart.
      ASSERT_TRUE((*bus)->Publish("flood.v1.event", "t", "s", {}, payload + std::to_string(i)));
    }
    std::vector<std::string> tails;
    // TryRecv does not wait, so this loop ends on an empty queue without a deadline.
    while (auto frame = (*stalled)->TryRecv())
      tails.push_back(ParseFrame(*frame)->envelope.payload().substr(payload.size()));
    ASSERT_EQ(tails.size(), c.kept) << c.configured;
    EXPECT_EQ(tails.back(), "39");
    // What was not kept must be counted as dropped: 40 - 15 = 25 with the default budget, 40 - 3 =
    // 37 with 4 MiB.
    EXPECT_EQ((*stalled)->DroppedFrames().value(), 40 - c.kept);
  }
}

// Prefixes can be added to and removed from a live socket, and a null socket is an error. Removal
// takes the list in order and stops at the first prefix that fails, without restoring those
// already removed.
TEST_F(BusTest, ChangingSubscriptions) {
  EXPECT_EQ(bus_->AddSubscription(nullptr, {"a"}).error().Message(),
            "subscription socket cannot be nil");
  EXPECT_EQ(bus_->RemoveSubscription(nullptr, {}).error().Message(),
            "subscription socket cannot be nil");
  auto sub = bus_->Subscribe("signal.v1.events", {"a."});
  ASSERT_TRUE(sub);
  ASSERT_TRUE((*sub)->SetOption(socket::kOptionRecvDeadline, std::chrono::nanoseconds(50ms)));
  ASSERT_TRUE(bus_->AddSubscription(*sub, {"b.", "c."}));
  // An empty list adds nothing here, unlike in Subscribe, where it means every topic; otherwise
  // "c.1" would still arrive below.
  ASSERT_TRUE(bus_->AddSubscription(*sub, {}));
  auto removed = bus_->RemoveSubscription(*sub, {"c.", "never.", "b."});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(),
            "failed to remove subscription for prefix 'never.': invalid option value");
  for (std::string topic : {"a.1", "b.1", "c.1"}) {
    ASSERT_TRUE(bus_->Publish("signal.v1.events", topic, "s", {}, ""));
  }
  std::vector<std::string> topics;
  while (auto frame = (*sub)->Recv())
    topics.push_back(ParseFrame(*frame)->topic);
  // "c." went before the failure; "b." after it was never reached.
  EXPECT_EQ(topics, (std::vector<std::string>{"a.1", "b.1"}));
  // One record for each added prefix, "b." and "c."; the empty list logs none.
  EXPECT_EQ(RecordsOf("message bus: added subscription to prefix on existing sub socket").size(),
            2u);
}

// Connecting a pair creates the exchange on first use and dials its listening socket, which
// accepts a single peer until that peer closes.
TEST_F(BusTest, PairSockets) {
  auto refused = bus_->ConnectPair("scheduler.v1");
  ASSERT_FALSE(refused);
  // A malformed name is reported without the "failed to access PAIR exchange" prefix that a
  // pattern conflict gets.
  EXPECT_TRUE(refused.error().Message().starts_with("invalid exchange name format"));
  auto first = bus_->ConnectPair("stream.v1.data");
  ASSERT_TRUE(first);
  EXPECT_EQ(bus_->GetExchangeAddress("stream.v1.data").value_or("?"), "inproc://stream.v1.data");
  // Keeps the send from blocking the test if no peer is connected.
  ASSERT_TRUE((*first)->SetOption(socket::kOptionSendDeadline, std::chrono::nanoseconds(50ms)));
  EXPECT_TRUE((*first)->Send(socket::Message("to the exchange")));
  // The exchange's listening socket takes one peer at a time.
  auto second = bus_->ConnectPair("stream.v1.data");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "failed to dial PAIR exchange 'stream.v1.data' (inproc://stream.v1.data): connection "
            "refused");
  ASSERT_TRUE((*first)->Close());
  // No retry is made here, so the closed peer's place must be free again at once.
  EXPECT_TRUE(bus_->ConnectPair("stream.v1.data"));
}

TEST_F(BusTest, ForeignListenerOnTheAddressFailsCreationUntilItLeaves) {
  // This socket is opened outside the bus on the very address that the exchange name maps to, so
  // the bus cannot listen there.
  auto squatter = socket::NewPubSocket();
  ASSERT_TRUE(squatter->Listen("inproc://taken.v1.name"));
  auto subscribed = bus_->Subscribe("taken.v1.name", {});
  ASSERT_FALSE(subscribed);
  EXPECT_EQ(subscribed.error().Message(),
            "failed to listen on PUB 'taken.v1.name' socket at inproc://taken.v1.name: address in "
            "use");
  // A failed listen must leave no entry behind, or the second Subscribe below would find a
  // half-made exchange.
  EXPECT_FALSE(bus_->GetExchangeAddress("taken.v1.name"));
  ASSERT_TRUE(squatter->Close());
  EXPECT_TRUE(bus_->Subscribe("taken.v1.name", {}));
}

// Each call on a closed bus fails with its own text, and exchanges that existed before, such as
// the one held here, are no longer found.
TEST_F(BusTest, EverythingAfterClose) {
  auto held = bus_->Subscribe("agent.v1.internal", {});
  ASSERT_TRUE(held);
  ASSERT_TRUE(bus_->Close());
  EXPECT_EQ(RecordsOf("message bus shutdown complete").size(), 1u);

  EXPECT_EQ(bus_->Publish("agent.v1.internal", "t", "s", {}, "").error().Message(),
            "failed to access exchange: bus is closed");
  auto subscribed = bus_->Subscribe("agent.v1.internal", {});
  ASSERT_FALSE(subscribed);
  EXPECT_EQ(subscribed.error().Message(),
            "bus is closing, cannot subscribe to 'agent.v1.internal': context canceled");
  // The cause stays in the error chain, so callers can test for cancellation without comparing
  // texts.
  EXPECT_TRUE(base::Is(subscribed.error(), base::ErrCanceled));
  EXPECT_EQ(bus_->GetExchangeAddress("agent.v1.internal").error().Message(),
            "exchange 'agent.v1.internal' not found or not yet created");
  EXPECT_EQ(bus_->ConnectPair("a.v1.pair").error().Message(),
            "failed to access PAIR exchange: bus is closed");
  EXPECT_EQ(bus_->Serve("a.v1.rr", [](auto&&...) { return core::RpcReply{}; }).error().Message(),
            "bus is closed");
  EXPECT_TRUE(bus_->Close());
  // Closing again succeeds but does not repeat the shutdown, as the single record shows.
  EXPECT_EQ(RecordsOf("message bus shutdown complete").size(), 1u);

  // The caller's socket stays open and simply receives nothing more.
  ASSERT_TRUE((*held)->SetOption(socket::kOptionRecvDeadline, std::chrono::nanoseconds(20ms)));
  auto nothing = (*held)->Recv();
  ASSERT_FALSE(nothing);
  // A timeout, and not an error about a closed socket, is the proof that the bus left the caller's
  // socket open.
  EXPECT_TRUE(base::Is(nothing.error(), socket::ErrRecvTimeout));
}

// The direct handler always refuses here and logs one warning. Its reply has empty metadata,
// unlike that of a failed Request, which carries the "__rpc_error" keys.
TEST_F(BusTest, HandleBusRequestRefusesAndWarns) {
  core::RpcReply reply = bus_->HandleBusRequest("x.v1.y", "m", "src", {}, "p");
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->Message(),
            "HandleBusRequest not implemented directly on bus v1; should be handled by "
            "RpcManager");
  EXPECT_TRUE(reply.payload.empty());
  EXPECT_TRUE(reply.metadata.empty());
  auto warned = RecordsOf("message bus request reached unsupported direct handler");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(AttrText(warned[0], "reason"), "request bypassed the rpc manager handler boundary");
  EXPECT_EQ(AttrText(warned[0], "exchange"), "x.v1.y");
  EXPECT_EQ(AttrText(warned[0], "method"), "m");
}

}  // namespace
}  // namespace belmoric::bus::v1
