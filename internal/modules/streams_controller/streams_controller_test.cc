/*
 * Drives the controller from outside over a test bus: requests go to the control exchange, pings
 * to the event exchange, and the outcome is read from replies, log records and a subscription to
 * created, activated and deleted events. Events are taken in order, so a test must consume each
 * expected one before it looks for the next, and a surplus event turns up in place of the expected
 * one. One fixture runs with limits too long to matter; the other adds a simulated clock, which it
 * advances by hand, and probe pings that tell when the listener has caught up.
 */
#include "internal/modules/streams_controller/streams_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/testing/simulated_clock.h"
#include "internal/bus/v1/envelope/envelope.h"
#include "internal/core/exchanges.h"
#include "internal/module/testing/module_testing.h"

namespace belmoric::streams_controller {
namespace {

using namespace std::chrono_literals;
using module::testing::Frame;
using module::testing::LogCapture;
using module::testing::NextFrame;
using module::testing::NothingQueued;
using ::testing::HasSubstr;

// Create is called with kPluginA throughout, so connects by kPluginA are expected to get the
// listening role and those by kPluginB the dialing one.
constexpr char kPluginA[] = "alpha.a1b2c3d4";
constexpr char kPluginB[] = "beta.e5f6g7h8";

// A version 4 UUID in lower-case text form.
bool IsUUID(const std::string& text) {
  // The length is checked first so that the fixed indexes are valid. Index 14 opens the third
  // group (8 + 1 + 4 + 1) and holds the version digit.
  if (text.size() != 36 || text[14] != '4') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Index 19 opens the fourth group; the variant bits 10xx leave only 8, 9, a or b there.
  return std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Durations that keep the monitor out of the way unless a test brings it in.
StreamsControllerOptions QuietOptions() {
  // Well beyond the 2 s that the helpers wait for a reply or an event.
  StreamsControllerOptions options;
  options.creation_timeout = 30s;
  options.ping_staleness = 30s;
  options.half_open_timeout = 30s;
  options.monitor_period = 30s;
  return options;
}

class StreamsControllerTest : public ::testing::Test {
 protected:
  // A new bus and controller; one started before is stopped first.
  void StartController(StreamsControllerOptions options = QuietOptions()) {
    if (controller_) {
      ASSERT_TRUE(controller_->Stop());
    }
    // A fresh bus for each start, so that events left over from an earlier case cannot be taken
    // for those of the next.
    bus_ = module::testing::NewTestBus();
    ASSERT_TRUE(bus_);
    // Subscribed before the controller starts, so no event is missed. "ping." is not among the
    // prefixes, which keeps the tests' own pings out of this queue.
    auto events =
        bus_->Subscribe(std::string(kEventExchange), {"created.", "activated.", "deleted."});
    ASSERT_TRUE(events) << events.error().Message();
    events_ = *events;
    controller_ = std::make_shared<StreamsController>(options);
    // Start ignores the agent configuration and the RPC manager, so null will do for both.
    auto started = controller_->Start(ctx_, std::string(kModuleName), bus_, nullptr, nullptr);
    ASSERT_TRUE(started) << started.error().Message();
  }

  void TearDown() override {
    if (controller_) {
      // Stop may be repeated, so tests that have already stopped the controller need no special
      // handling.
      EXPECT_TRUE(controller_->Stop());
    }
    cancel_();
  }

  core::RpcReply Control(const std::string& method, const std::string& caller,
                         core::Metadata metadata = {}) {
    return bus_->Request(std::string(kControlExchange), method, caller, metadata, "", 2s);
  }

  std::string Create(const std::string& caller) {
    auto reply = Control("create", caller);
    // The message is evaluated only when the check fails, so `error` is not dereferenced on a
    // successful reply.
    EXPECT_TRUE(reply.ok()) << reply.error->Message();
    // Takes the "created." event off the queue, so that a test's next NextEvent sees what happens
    // to the stream afterwards.
    auto created = NextEvent();
    EXPECT_TRUE(created && created->topic == "created." + reply.metadata["stream_id"]);
    return reply.metadata["stream_id"];
  }

  core::RpcReply Connect(const std::string& stream_id, const std::string& caller) {
    // The request names no role: the controller picks it by comparing the caller with the stream's
    // creator.
    return Control("connect_participant", caller, {{"stream_id", stream_id}});
  }

  // A ping published by `source`, whose metadata names `claimed` as its participant (the source
  // itself unless given).
  void Ping(const std::string& role, const std::string& stream_id, const std::string& source,
            const std::string& claimed = "") {
    auto published =
        bus_->Publish(std::string(kEventExchange), "ping." + role + "." + stream_id, source,
                      {{"participant_id", claimed.empty() ? source : claimed}}, "");
    ASSERT_TRUE(published) << published.error().Message();
  }

  std::optional<Frame> NextEvent(std::chrono::nanoseconds timeout = 2s) {
    // Empty if nothing arrives in time. Tests that expect silence pass a short timeout, because
    // they sit through all of it.
    return NextFrame(*events_, timeout);
  }

  // The next event must be this deletion.
  void ExpectDeleted(const std::string& stream_id, const std::string& reason,
                     std::chrono::nanoseconds timeout = 2s) {
    auto event = NextEvent(timeout);
    ASSERT_TRUE(event) << "no event; expected deletion with " << reason;
    EXPECT_EQ(event->topic, "deleted." + stream_id);
    // Compared as text, so the order of the keys matters too: "reason" comes before "stream_id".
    EXPECT_EQ(event->envelope.payload(),
              R"({"reason":")" + reason + R"(","stream_id":")" + stream_id + R"("})");
  }

  LogCapture logs_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_ = [] {};
  std::shared_ptr<core::MessageBus> bus_;
  bus::socket::SocketPtr events_;
  std::shared_ptr<StreamsController> controller_;
};

// The controller's deadlines on a simulated clock, so that the production values are tested as
// they are, without waiting for them.
class StreamsControllerTimingTest : protected base::testing::SimulatedTime,
                                    public StreamsControllerTest {
 protected:
  // Returns once the ping listener has handled every ping published before: a ping for a stream
  // nobody tracks is answered with its deletion, after the pings ahead of it.
  void SyncPings() {
    // A new number for each probe keeps its deletion distinct from that of an earlier one. As
    // ExpectDeleted insists on the very next event, anything published because of the pings ahead
    // of the probe fails the test here.
    const std::string probe = "probe-" + std::to_string(++probes_);
    Ping("listen", probe, kPluginA);
    ExpectDeleted(probe, "untracked_on_ping");
  }
  // Moves the clock and returns once the monitor has made the pass that fell due, if any.
  void AdvanceMonitored(std::chrono::nanoseconds step) {
    Advance(step);
    ASSERT_TRUE(clock().WaitForPending(1));
  }
  bool NothingPublished() { return NothingQueued(*events_); }
  // Monitor passes 10 s apart, each after `ping`, none of which may delete anything.
  void ExpectPassesWithoutDeletion(int passes, const std::function<void()>& ping) {
    for (int pass = 1; pass <= passes; ++pass) {
      ping();
      // The pings must be handled before the clock moves; one handled later would be recorded 10 s
      // too fresh and could hide a stale role.
      SyncPings();
      AdvanceMonitored(10s);
      EXPECT_TRUE(NothingPublished()) << "deleted at the pass of " << pass * 10 << " s";
    }
  }

  int probes_ = 0;
};

TEST_F(StreamsControllerTest, CreatorListensOtherParticipantDialsAndBothPingsActivate) {
  StartController();
  // The extra metadata entry must not disturb the creation.
  auto reply = Control("create", kPluginA, {{"ignored", "x"}});
  ASSERT_TRUE(reply.ok());
  const std::string id = reply.metadata["stream_id"];
  EXPECT_TRUE(IsUUID(id)) << id;

  auto created = NextEvent();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->topic, "created." + id);
  EXPECT_EQ(created->envelope.source(), kModuleName);
  EXPECT_TRUE(created->envelope.metadata().empty());
  EXPECT_EQ(created->envelope.payload(),
            R"({"initiator_id":"alpha.a1b2c3d4","stream_id":")" + id + R"("})");

  auto listener = Connect(id, kPluginA);
  ASSERT_TRUE(listener.ok()) << listener.error->Message();
  EXPECT_EQ(listener.metadata["role"], "listen");
  const std::string address = listener.metadata["address"];
  ASSERT_TRUE(address.starts_with("inproc://"));
  EXPECT_TRUE(IsUUID(address.substr(9))) << address;
  EXPECT_NE(address.substr(9), id);

  auto dialer = Connect(id, kPluginB);
  ASSERT_TRUE(dialer.ok()) << dialer.error->Message();
  EXPECT_EQ(dialer.metadata["role"], "dial");
  EXPECT_EQ(dialer.metadata["address"], address);

  // No ping is published in this test. The connects themselves count as signs of life, so the
  // second one activates the stream at once.
  auto activated = NextEvent();
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->topic, "activated." + id);
  EXPECT_EQ(
      activated->envelope.payload(),
      R"({"inproc_address":")" + address +
          R"(","participant1":"alpha.a1b2c3d4","participant2":"beta.e5f6g7h8","stream_id":")" + id +
          R"("})");
}

TEST_F(StreamsControllerTest, DialerMayConnectBeforeTheCreator) {
  StartController();
  const std::string id = Create(kPluginA);
  // The role depends on who connects, not on the order: a caller other than the creator gets
  // "dial" even when it comes first.
  auto dialer = Connect(id, kPluginB);
  ASSERT_TRUE(dialer.ok());
  EXPECT_EQ(dialer.metadata["role"], "dial");
  auto listener = Connect(id, kPluginA);
  ASSERT_TRUE(listener.ok());
  EXPECT_EQ(listener.metadata["role"], "listen");
  auto activated = NextEvent();
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->topic, "activated." + id);
}

TEST_F(StreamsControllerTest, RefusalsCarryTheirTextInTheReplyMetadata) {
  StartController();
  // Two streams for the cases below: `active` has both roles taken, `dialer_only` just the
  // dialer's.
  const std::string active = Create(kPluginA);
  ASSERT_TRUE(Connect(active, kPluginA).ok());
  ASSERT_TRUE(Connect(active, kPluginB).ok());
  ASSERT_TRUE(NextEvent());  // activated
  const std::string dialer_only = Create(kPluginA);
  ASSERT_TRUE(Connect(dialer_only, kPluginB).ok());

  struct Case {
    std::string method;
    std::string caller;
    core::Metadata metadata;
    std::string refusal;
  };
  // Callers other than the creator compete for the dialer role, so a stranger gets the same
  // refusal as the dialer that connects twice.
  const Case cases[] = {
      {"connect_participant", kPluginB, {}, "missing stream_id in connect request metadata"},
      {"connect_participant",
       "",
       {{"stream_id", active}},
       "missing participant_id (source) in connect request"},
      {"connect_participant", kPluginB, {{"stream_id", "nope"}}, "stream context not found: nope"},
      {"connect_participant",
       kPluginA,
       {{"stream_id", active}},
       "listener role already provided for stream " + active},
      {"connect_participant",
       "gamma.zzzzzzzz",
       {{"stream_id", active}},
       "dialer role already provided for stream " + active},
      {"connect_participant",
       kPluginB,
       {{"stream_id", dialer_only}},
       "dialer role already provided for stream " + dialer_only},
      {"delete", kPluginA, {}, "missing stream_id in delete request metadata"},
      {"resize", kPluginA, {{"stream_id", active}}, "unknown method topic: resize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    auto reply = Control(c.method, c.caller, c.metadata);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.metadata["__rpc_error"], c.refusal);
    // The reply's error may wrap the refusal in more text, whereas the metadata entry carries it
    // exactly.
    EXPECT_THAT(reply.error->Message(), HasSubstr(c.refusal));
  }
  // Nothing was deleted or activated by any of them.
  EXPECT_FALSE(NextEvent(100ms));
  EXPECT_TRUE(logs_.Has("unknown control method"));
}

TEST_F(StreamsControllerTest, DeleteIsIdempotentAndNamesTheCaller) {
  StartController();
  const std::string id = Create(kPluginA);
  ASSERT_TRUE(Connect(id, kPluginA).ok());
  ASSERT_TRUE(Connect(id, kPluginB).ok());
  auto activated = NextEvent();
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->topic, "activated." + id);

  // Both replies say "deleted", but only the first request finds a stream, so a single event is
  // expected.
  for (int i = 0; i < 2; ++i) {
    auto reply = Control("delete", kPluginB, {{"stream_id", id}});
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.metadata["status"], "deleted");
  }
  ExpectDeleted(id, "requested_by_beta.e5f6g7h8");
  EXPECT_FALSE(NextEvent(100ms)) << "the second delete published again";

  // An ID that never existed is answered like one already deleted, and no event is published for
  // it.
  auto unknown = Control("delete", kPluginA, {{"stream_id", "never-created"}});
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown.metadata["status"], "deleted");
  EXPECT_FALSE(NextEvent(100ms));

  EXPECT_EQ(Connect(id, kPluginB).metadata["__rpc_error"], "stream context not found: " + id);
}

TEST_F(StreamsControllerTest, OnlyTheCreatorAndTheRoleHoldersMayDeleteAStream) {
  StartController();
  constexpr char kOutsider[] = "gamma.i9j0k1l2";
  // Before any role is taken the creator alone is part of the stream; afterwards the dialer too.
  const std::string pending = Create(kPluginA);
  const std::string half_open = Create(kPluginA);
  ASSERT_TRUE(Connect(half_open, kPluginB).ok());
  // kPluginB is refused on `pending`, where it holds no role, but is left out for `half_open`,
  // whose dialer it is.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {pending, kOutsider},   {pending, ""},   {pending, kPluginB},
      {half_open, kOutsider}, {half_open, ""},
  };
  for (const auto& [id, caller] : refusals) {
    SCOPED_TRACE(caller + " deleting " + id);
    // An empty caller is reported as "unknown" in the refusal.
    const std::string shown = caller.empty() ? "unknown" : caller;
    auto refused = Control("delete", caller, {{"stream_id", id}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.metadata["__rpc_error"],
              "caller " + shown + " is not a participant of stream " + id);
  }
  EXPECT_FALSE(NextEvent(100ms)) << "a refused delete deleted the stream";

  ASSERT_TRUE(Control("delete", kPluginA, {{"stream_id", pending}}).ok());
  ExpectDeleted(pending, "requested_by_alpha.a1b2c3d4");
  ASSERT_TRUE(Control("delete", kPluginB, {{"stream_id", half_open}}).ok());
  ExpectDeleted(half_open, "requested_by_beta.e5f6g7h8");
}

TEST_F(StreamsControllerTest, AnEmptyCallerIsRecordedAsUnknown) {
  StartController();
  auto reply = Control("create", "");
  ASSERT_TRUE(reply.ok());
  const std::string id = reply.metadata["stream_id"];
  auto created = NextEvent();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->envelope.payload(),
            R"({"initiator_id":"unknown","stream_id":")" + id + R"("})");
  // The creator was recorded as "unknown" and an empty caller is mapped to the same name, so this
  // delete counts as the creator's own. On a stream created by kPluginA the same request is
  // refused.
  ASSERT_TRUE(Control("delete", "", {{"stream_id", id}}).ok());
  ExpectDeleted(id, "requested_by_unknown");
}

TEST_F(StreamsControllerTimingTest, StreamNobodyConnectsToTimesOut) {
  auto options = QuietOptions();
  // Only this limit has its production value of 60 s; the 10 minutes of the other two keep the
  // monitor and the half-open rule from deleting anything first.
  options.creation_timeout = StreamsControllerOptions{}.creation_timeout;
  options.half_open_timeout = 10min;
  options.monitor_period = 10min;
  StartController(options);
  const std::string connected = Create(kPluginA);
  ASSERT_TRUE(Connect(connected, kPluginB).ok());
  const std::string abandoned = Create(kPluginA);
  // One nanosecond short of the limit nothing may happen; the next step reaches exactly 60 s,
  // which is enough for the timer to fire.
  Advance(60s - 1ns);
  EXPECT_TRUE(NothingPublished()) << "deleted before the creation timeout";
  Advance(1ns);
  // The connected stream was created first: had the connect not saved it, its deletion would
  // come before this one.
  ExpectDeleted(abandoned, "creation_timeout");
  EXPECT_TRUE(NothingPublished());
  EXPECT_TRUE(Connect(connected, kPluginA).ok());
}

TEST_F(StreamsControllerTimingTest, MonitorDeletesStreamsWhoseParticipantsStopPinging) {
  struct Case {
    const char* name;
    bool listener_pings;
    bool dialer_pings;
    const char* reason;
  };
  const Case cases[] = {
      {"listener silent", false, true, "timeout_ping_listener"},
      {"dialer silent", true, false, "timeout_ping_dialer"},
      {"both silent", false, false, "timeout_ping_both"},
  };
  // The production limits: a role silent for more than 45 s, looked for every 10 s. Both connects
  // happen at 0 s; the silent role is stale at the pass of 50 s, not at that of 40 s.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An ASSERT inside a helper only returns from the helper, so without this wrapper the case
    // would go on with a controller that did not start.
    ASSERT_NO_FATAL_FAILURE(StartController(StreamsControllerOptions{}));
    const std::string id = Create(kPluginA);
    ASSERT_TRUE(Connect(id, kPluginA).ok());
    ASSERT_TRUE(Connect(id, kPluginB).ok());
    auto activated = NextEvent();
    ASSERT_TRUE(activated);
    ASSERT_EQ(activated->topic, "activated." + id);
    // The monitor computes its first deadline from the clock when its task begins. It has to be
    // waiting before the clock moves, or the passes would shift away from 10, 20, 30 s.
    ASSERT_TRUE(clock().WaitForPending(1));
    // Four passes reach 40 s, within the 45 s limit. The pings are sent ahead of each pass, at 0,
    // 10, 20 and 30 s.
    ExpectPassesWithoutDeletion(4, [&] {
      if (c.listener_pings) Ping("listen", id, kPluginA);
      if (c.dialer_pings) Ping("dial", id, kPluginB);
    });
    // At 50 s the silent role is 50 s old, while the last ping of the other is 20 s old and still
    // counts; the reason must therefore name only the silent one.
    AdvanceMonitored(10s);
    auto event = NextEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->topic, "deleted." + id);
    EXPECT_EQ(event->envelope.payload(),
              std::string(R"({"reason":")") + c.reason + R"(","stream_id":")" + id + R"("})");
    EXPECT_TRUE(NothingPublished());
  }
}

TEST_F(StreamsControllerTimingTest, HalfOpenStreamIsDeletedAlthoughItsParticipantPings) {
  // One role taken for more than 60 s, looked for every 10 s: gone at the pass of 70 s.
  StartController(StreamsControllerOptions{});
  const std::string id = Create(kPluginA);
  ASSERT_TRUE(Connect(id, kPluginB).ok());
  ASSERT_TRUE(clock().WaitForPending(1));
  // The sixth pass falls at exactly 60 s, which is not yet longer than the limit. Pings up to 50 s
  // keep the dialer fresh, so staleness cannot be what deletes the stream at 70 s.
  ExpectPassesWithoutDeletion(6, [&] { Ping("dial", id, kPluginB); });
  AdvanceMonitored(10s);
  auto event = NextEvent();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->topic, "deleted." + id);
  EXPECT_THAT(event->envelope.payload(), HasSubstr(R"("reason":"timeout_half_open")"));
  EXPECT_TRUE(logs_.Has("half-open stream deadline exceeded"));
}

TEST_F(StreamsControllerTimingTest, LateSecondParticipantWaitsForTheFirstOnesNextPing) {
  auto options = QuietOptions();
  // The monitor's period stays at 30 s, so the short limit affects activation here without getting
  // the stream deleted.
  options.ping_staleness = 1s;
  StartController(options);
  const std::string id = Create(kPluginA);
  ASSERT_TRUE(Connect(id, kPluginA).ok());
  // Puts the listener's connect one nanosecond past the limit, so the dialer's connect finds only
  // its own sign of life fresh.
  Advance(1s + 1ns);
  ASSERT_TRUE(Connect(id, kPluginB).ok());

  // Neither the completing connect nor pings that are not the listener's activate it.
  Ping("listen", id, "gamma.zzzzzzzz");
  Ping("listen", id, kPluginB);
  Ping("talk", id, kPluginA);
  ASSERT_TRUE(logs_.WaitFor("ping event rejected: invalid role"));
  // The next event must be the probe's deletion, not an activation.
  SyncPings();
  // Two records, from the stranger and from the dialer posing as listener; the "talk" ping was
  // turned down earlier because of its role.
  EXPECT_EQ(logs_.Records("listener ping ignored from unexpected participant").size(), 2u);

  // A publisher that names the listener in the metadata is not the listener: only the source,
  // which the bus stamps with the publisher's identity, names the participant.
  Ping("listen", id, kPluginB, kPluginA);
  ASSERT_TRUE(logs_.WaitForCount("listener ping ignored from unexpected participant", 3));

  // The listener's own ping, whatever its metadata says.
  Ping("listen", id, kPluginA, "someone-else");
  auto activated = NextEvent();
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->topic, "activated." + id);
}

TEST_F(StreamsControllerTimingTest, PingBeforeItsRoleIsTakenDoesNotCount) {
  auto options = QuietOptions();
  options.ping_staleness = 1s;
  StartController(options);
  const std::string id = Create(kPluginA);
  ASSERT_TRUE(Connect(id, kPluginA).ok());
  // Leaves the listener's sign of life stale, so that the stream needs a new listener ping as well
  // as a dialer.
  Advance(1s + 1ns);
  Ping("dial", id, kPluginB);
  // Waits until the early ping has been handled; otherwise it might be processed after the connect
  // below and count for the dialer.
  ASSERT_TRUE(logs_.WaitFor("dialer ping ignored before role assignment"));
  // The ping and the connect may be handled in either order. The clock stands still between them,
  // so whichever comes second finds both signs of life fresh and activates the stream.
  Ping("listen", id, kPluginA);
  ASSERT_TRUE(Connect(id, kPluginB).ok());
  auto activated = NextEvent();
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->topic, "activated." + id);
}

TEST_F(StreamsControllerTest, EveryPingForAnUnknownStreamRepublishesItsDeletion) {
  StartController();
  // The answer is repeated for each ping, not just given once, so a participant that missed the
  // first deletion learns of it at its next ping.
  for (int i = 0; i < 2; ++i) {
    Ping("dial", "lost-stream", kPluginB);
    ExpectDeleted("lost-stream", "untracked_on_ping");
  }
  // After the prefix there is no second dot to separate a role from a stream ID.
  ASSERT_TRUE(bus_->Publish(std::string(kEventExchange), "ping.nodot", kPluginA, {}, ""));
  ASSERT_TRUE(logs_.WaitFor("ping event rejected: invalid topic format"));
  // A well-formed topic, but an empty source leaves nobody the ping could belong to.
  ASSERT_TRUE(bus_->Publish(std::string(kEventExchange), "ping.listen.x", "", {}, ""));
  ASSERT_TRUE(logs_.WaitFor("ping event rejected: participant missing"));
  EXPECT_FALSE(NextEvent(100ms));
}

TEST_F(StreamsControllerTest, StopDropsStreamsSilentlyAndTheExchangeKeepsAnswering) {
  StartController();
  const std::string pending = Create(kPluginA);
  const std::string half_open = Create(kPluginA);
  ASSERT_TRUE(Connect(half_open, kPluginA).ok());

  ASSERT_TRUE(controller_->Stop());
  // The second call must succeed too, without doing the work again.
  ASSERT_TRUE(controller_->Stop());
  EXPECT_FALSE(NextEvent(200ms));
  for (const std::string& id : {pending, half_open}) {
    // A refusal rather than a request that times out shows that the exchange is still served, and
    // its text shows that the streams are gone.
    EXPECT_EQ(Connect(id, kPluginB).metadata["__rpc_error"], "stream context not found: " + id);
  }
  EXPECT_TRUE(logs_.Has("streams controller stopped"));
}

TEST_F(StreamsControllerTest, ListenerEndsWhenTheStartContextIsCancelled) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context must be replaced before StartController, which hands ctx_ to Start.
  ctx_ = ctx;
  cancel_ = cancel;
  StartController();
  cancel_();
  ASSERT_TRUE(logs_.WaitFor("ping listener stopped"));
  ASSERT_TRUE(logs_.WaitFor("ping monitor stopped"));
  // A running listener would answer a ping for an untracked stream with its deletion, so silence
  // shows that nobody handles it any more.
  Ping("listen", "lost-stream", kPluginA);
  EXPECT_FALSE(NextEvent(200ms)) << "a ping was handled after the context ended";
}

TEST(StreamsControllerStartTest, FailsWhenTheExchangesHaveAnotherPattern) {
  struct Case {
    std::string taken;
    const char* error;
  };
  const Case cases[] = {
      {std::string(core::kStreamControlExchange),
       "failed to start serving control exchange stream.v1.control: "},
      {std::string(core::kStreamEventExchange),
       "failed to subscribe to ping events (stream.v1.eventping.): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken);
    auto bus = module::testing::NewTestBus();
    // Takes the exchange for the pair pattern first, so that serving it or subscribing to it
    // fails. In the second case the control exchange is free, and Start gets as far as the
    // subscription.
    auto pair = bus->ConnectPair(c.taken);
    ASSERT_TRUE(pair);
    StreamsController controller(QuietOptions());
    auto started = controller.Start(base::Context::Background(), std::string(kModuleName), bus,
                                    nullptr, nullptr);
    ASSERT_FALSE(started);
    // Only the beginning is fixed; the bus's own error follows the colon.
    EXPECT_THAT(started.error().Message(), ::testing::StartsWith(c.error));
  }
}

}  // namespace
}  // namespace belmoric::streams_controller
