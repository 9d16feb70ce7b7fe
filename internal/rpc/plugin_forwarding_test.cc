/*
 * Exercises the path of a request from the bus through the manager to a fake plugin stream and
 * back, with its failures: time-outs, send errors, wedged streams and streams removed or replaced
 * on the way. Fixtures build on one another, from a registered handler to short waits, a simulated
 * clock and a hold inside the forwarding. Tests attach a stream, send a request directly or on a
 * background task, and check the reply, the calls the stream saw and the captured records. A
 * background request must be known to have reached its stream, or the hold, before the test
 * changes anything, and must be joined before its reply is read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/task_group.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/rpc/errors.h"
#include "internal/rpc/manager_test_fixture.h"

namespace belmoric::rpc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::plugin::v1::RpcCall;
using testing::AnswerWith;
using ::testing::ElementsAre;
using testing::FakeAgentConfig;
using ::testing::IsEmpty;
using testing::ManagerTest;
using ::testing::Pair;
using testing::PluginReply;

// The expected error texts below spell this id out, so the two must change together.
constexpr char kPlugin[] = "db.aaaa1111";
constexpr char kExchange[] = "database.v1.kv";

// Registers a handler for kPlugin but attaches no stream; each test attaches the kind of plugin it
// needs.
class PluginForwardingTest : public ManagerTest {
 protected:
  void SetUp() override {
    // Creates manager_, so it has to run first.
    ManagerTest::SetUp();
    ASSERT_TRUE(manager_->RegisterPluginHandler(kPlugin, kExchange, "", true));
  }

  // Blocks until the manager has an outcome. The requester name and the payload "req" are checked
  // in the first test.
  core::RpcReply Request(const std::string& method = "get", core::Metadata metadata = {}) {
    return bus_->Dispatch(kExchange, method, "agent-core:scheduler", std::move(metadata), "req");
  }

  // Runs a request on a task of its own; the result is read after `tasks_` has joined it.
  void RequestInBackground(core::RpcReply& out) {
    // `out` is captured by reference and has to outlive the task.
    tasks_.Go("request", [this, &out] { out = Request(); });
  }

  base::TaskGroup tasks_;
};

// For the tests that watch a send or a reply run out of time.
class ShortWaitForwardingTest : public PluginForwardingTest {
 protected:
  // Set in the constructor because SetUp builds the manager from options_. A send may then take
  // 400 ms and a reply 500 ms.
  ShortWaitForwardingTest() { options_ = kShortWaits; }
};

// Two plugins are used to show that request ids come from one counter for the whole manager, not
// one per plugin.
TEST_F(PluginForwardingTest, ForwardedRequestsCarryIdsAndTheRequester) {
  auto db = AttachPlugin(kPlugin, AnswerWith("v"));
  ASSERT_TRUE(manager_->RegisterPluginHandler("gw.bbbb2222", "api.v1.rpc", "", true));
  auto gw = AttachPlugin("gw.bbbb2222", AnswerWith("w"));

  // The forged "__source" must reach the plugin as "agent-core:scheduler", while the ordinary key
  // passes unchanged.
  EXPECT_EQ(Request("get", {{"__source", "forged"}, {"key", "k1"}}).payload, "v");
  EXPECT_EQ(bus_->Dispatch("api.v1.rpc", "/belmoric.v1.AgentService/NotifyPowerEvent").payload,
            "w");
  EXPECT_TRUE(Request("put").ok());

  auto first = db->Sent();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].request_id(), "agent-1");
  EXPECT_EQ(first[0].call_type(), RpcCall::AGENT_REQUEST);
  EXPECT_EQ(first[0].exchange(), kExchange);
  EXPECT_EQ(first[0].method_topic(), "get");
  EXPECT_EQ(first[0].payload(), "req");
  // ForwardToPlugin adds only "__source"; "__rpc_method" is already in the metadata it is given.
  EXPECT_THAT(
      first[0].metadata(),
      ::testing::UnorderedElementsAre(Pair("__rpc_method", "get"),
                                      Pair("__source", "agent-core:scheduler"), Pair("key", "k1")));
  // The gateway's request came between the two to the database plugin, hence 2 here and 3 below.
  EXPECT_EQ(gw->Sent().at(0).request_id(), "agent-2");
  EXPECT_EQ(first[1].request_id(), "agent-3");
}

// Both cases return the same payload and the same visible key, so a handler's error is seen to add
// to the reply and not to replace it.
TEST_F(PluginForwardingTest, PluginRepliesBecomeRequestOutcomes) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> reply_metadata;
    std::string reply_error;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"success keeps ordinary keys only", {{"__rpc_error", "ignored"}, {"rows", "3"}}, "", ""},
      {"handler failure",
       {{"__rpc_error_source", "internal"}, {"rows", "3"}},
       "disk full",
       "plugin handler error: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the case by reference works because Request blocks until this answer has been
    // delivered.
    AttachPlugin(kPlugin, [&](const RpcCall& request) {  // replaces the previous case's stream
      RpcCall reply = PluginReply(request, "payload");
      for (const auto& [k, v] : c.reply_metadata)
        (*reply.mutable_metadata())[k] = v;
      reply.set_error(c.reply_error);
      return std::optional(reply);
    });
    core::RpcReply reply = Request();
    EXPECT_EQ(reply.payload, "payload");
    // The plugin's own "__rpc_error_source" is gone, so its handler failure does not pass for an
    // internal one.
    EXPECT_THAT(reply.metadata, ElementsAre(Pair("rows", "3")));
    EXPECT_EQ(ErrorText(reply), c.want_error);
  }
}

// The response time-out on a clock that moves only when the test advances it.
class ResponseTimeoutTest : public PluginForwardingTest, protected base::testing::SimulatedTime {
 protected:
  // True once the earliest armed deadline is `deadline`. The send's own wait is armed just
  // before the response wait, so counting armed waits cannot tell the two apart.
  bool WaitForDeadline(base::MonoClock::time_point deadline) {
    // Polling is limited in real time, because the simulated clock stands still meanwhile.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (clock().NextDeadline() != deadline) {
      if (std::chrono::steady_clock::now() >= limit) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

// Covers a stop without a reason, a short reason and a long one with punctuation, which must be
// quoted unaltered. Each round attaches a new stream after the last was removed, so a reason left
// behind would show up in the next round.
TEST_F(ResponseTimeoutTest, PendingRequestsFailAtOnceWithTheStopReasonWhenTheStreamGoes) {
  struct Case {
    std::optional<std::string> stop_reason;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "crash"},
      {"suspend", "suspend"},
      {"oversized plugin message: received 5000000 bytes, limit 4194304 bytes",
       "oversized plugin message: received 5000000 bytes, limit 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    auto stream = AttachPlugin(kPlugin);  // never answers
    std::vector<core::RpcReply> replies(2);
    for (auto& reply : replies)
      RequestInBackground(reply);
    // A request is registered before it is sent, so two completed sends mean that both are pending
    // and the removal will find them.
    ASSERT_TRUE(stream->WaitForCompleted(2));
    // Left out in the first case, which therefore ends with "crash".
    if (c.stop_reason) manager_->SetPluginStopReason(kPlugin, *c.stop_reason);
    ASSERT_TRUE(manager_->UnregisterPluginStream(kPlugin, handles_.back()->StreamID()));
    // Before the response time-out, which needs the clock to move.
    EXPECT_TRUE(clock().ReturnsWithoutTimePassing([&] { tasks_.Wait(); }));
    for (const auto& reply : replies) {
      ASSERT_TRUE(reply.error);
      EXPECT_EQ(reply.error->Message(), "plugin gone: plugin db.aaaa1111 stopped (" + c.quoted +
                                            ") while request was pending");
      EXPECT_TRUE(base::Is(*reply.error, ErrPluginGone));
      EXPECT_THAT(reply.metadata, ElementsAre(Pair("__rpc_error_source", "internal")));
    }
  }
  // One summary for each of the three removals, and below it one record for each of the 3 x 2
  // requests.
  EXPECT_EQ(Logged("pending requests canceled for stopped plugin").size(), 3u);
  EXPECT_EQ(Logged("canceled pending request").size(), 6u);
}

// The time-out takes the request off the pending list, so the late reply finds no entry and is
// recorded as unexpected.
TEST_F(ShortWaitForwardingTest, ReplyAfterTheTimeOutIsIgnored) {
  auto stream = AttachPlugin(kPlugin);
  // Nothing answers, so this returns after the 500 ms response time-out.
  core::RpcReply timed_out = Request();
  EXPECT_EQ(ErrorText(timed_out), "timeout waiting for response from plugin db.aaaa1111");
  EXPECT_EQ(Origin(timed_out), "internal");
  EXPECT_EQ(Logged("timeout waiting for response from plugin").size(), 1u);
  ASSERT_EQ(stream->Sent().size(), 1u);
  manager_->HandlePluginResponse(kPlugin, PluginReply(stream->Sent()[0], "late"));
  EXPECT_THAT(Logged("unexpected plugin response ignored"),
              ElementsAre(::testing::Contains("request_id=agent-1")));
}

// Sends three replies to one request. The wrong plugin's leaves it pending, the right one
// completes it, and the repeat finds it gone.
TEST_F(PluginForwardingTest, DuplicateAndMisaddressedRepliesAreIgnored) {
  auto stream = AttachPlugin(kPlugin);
  core::RpcReply answered;
  RequestInBackground(answered);
  // The request has to be pending before the replies are made by hand; its id is read from the
  // sent call.
  ASSERT_TRUE(stream->WaitForCompleted(1));
  RpcCall request = stream->Sent()[0];
  manager_->HandlePluginResponse("gw.bbbb2222", PluginReply(request, "from the wrong plugin"));
  manager_->HandlePluginResponse(kPlugin, PluginReply(request, "right"));
  manager_->HandlePluginResponse(kPlugin, PluginReply(request, "again"));
  tasks_.Wait();
  EXPECT_TRUE(answered.ok());
  EXPECT_EQ(answered.payload, "right");

  auto ignored = Logged("unexpected plugin response ignored");
  // The records are in call order: first the wrong plugin, then the repeat.
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_THAT(ignored[0], ::testing::Contains("plugin_id=gw.bbbb2222"));
  EXPECT_THAT(ignored[1], ::testing::Contains("plugin_id=db.aaaa1111"));
}

// Follows one plugin through replacement, a late removal, a removal by id 0 and a removal with no
// stream, checking at each step which stop reason survives.
TEST_F(PluginForwardingTest, ReplacedStreamsAndStopReasons) {
  AttachPlugin(kPlugin, AnswerWith("1"));
  AttachPlugin(kPlugin, AnswerWith("2"));
  std::uint64_t first = handles_[0]->StreamID();
  std::uint64_t second = handles_[1]->StreamID();
  // Stream ids go up by one with each registration, so a replaced stream can be told from its
  // successor.
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(Request().payload, "2");

  manager_->SetPluginStopReason(kPlugin, "suspend");
  // The id belongs to the replaced stream, so nothing is removed and the second stream goes on
  // answering.
  EXPECT_FALSE(manager_->UnregisterPluginStream(kPlugin, first));
  EXPECT_EQ(Request().payload, "2");

  // The reason survived the stale removal and is quoted when the current stream goes.
  auto stuck = AttachPlugin(kPlugin);
  core::RpcReply pending;
  RequestInBackground(pending);
  ASSERT_TRUE(stuck->WaitForCompleted(1));
  // Id 0 removes the current stream, here the third, without naming it.
  EXPECT_TRUE(manager_->UnregisterPluginStream(kPlugin, 0));
  tasks_.Wait();
  EXPECT_THAT(ErrorText(pending), ::testing::HasSubstr("(suspend)"));

  // Nothing is registered any more. The next reason is dropped by the removal that follows it, so
  // the last stream ends with "crash" and not "stale".
  EXPECT_FALSE(manager_->UnregisterPluginStream(kPlugin, 0));
  manager_->SetPluginStopReason(kPlugin, "stale");
  EXPECT_FALSE(manager_->UnregisterPluginStream(kPlugin, 0));  // no stream: the reason is dropped
  stuck = AttachPlugin(kPlugin);
  RequestInBackground(pending);
  ASSERT_TRUE(stuck->WaitForCompleted(1));
  EXPECT_TRUE(manager_->UnregisterPluginStream(kPlugin, 0));
  tasks_.Wait();
  EXPECT_THAT(ErrorText(pending), ::testing::HasSubstr("(crash)"));
}

// A failed send ends the request at once, without waiting for a reply.
TEST_F(PluginForwardingTest, TransportErrorFailsTheForwarding) {
  auto stream = AttachPlugin(kPlugin);
  stream->FailWith(base::Error("transport is closing"));
  core::RpcReply failed = Request();
  EXPECT_EQ(ErrorText(failed),
            "failed to forward request to plugin db.aaaa1111: transport is closing");
  EXPECT_THAT(failed.metadata, ElementsAre(Pair("__rpc_error_source", "internal")));
  EXPECT_EQ(Logged("error sending request to plugin").size(), 1u);
  // The failed request is no longer pending: a reply for it is ignored.
  manager_->HandlePluginResponse(kPlugin, PluginReply(stream->Sent().at(0), "late"));
  EXPECT_EQ(Logged("unexpected plugin response ignored").size(), 1u);
}

// A send that hangs beyond the 400 ms limit fails its own request and also marks the stream's
// handle as wedged. TearDown ends the hold before it drops the manager.
TEST_F(ShortWaitForwardingTest, WedgedSendFailsTheForwardingAndWedgesTheStream) {
  auto wedged = AttachPlugin(kPlugin, AnswerWith("answered"));
  // One answered request first: the stream's sender is running before the send that hangs, so
  // the hang is the send's own and not a sender slow to start.
  ASSERT_EQ(Request().payload, "answered");
  wedged->Hold();
  core::RpcReply blocked = Request();
  ASSERT_TRUE(blocked.error);
  // Wrapping the send's error adds the plugin's name but keeps the identity that callers test for.
  EXPECT_TRUE(base::Is(*blocked.error, ErrPluginRPCStreamWedged));
  EXPECT_EQ(ErrorText(blocked),
            "failed to forward request to plugin db.aaaa1111: plugin rpc stream wedged: send "
            "blocked beyond deadline");
  EXPECT_TRUE(handles_.back()->Wedged().IsClosed());
}

// Finds the exact moment of the time-out: still waiting 1 ns before the expected deadline, failed
// on it.
TEST_F(ResponseTimeoutTest, ComesFromTheSettingsWhenPositive) {
  struct Case {
    // No value means a manager without any settings object, as opposed to settings that hold zero.
    std::optional<std::int64_t> settings_seconds;
    std::chrono::nanoseconds want;
  };
  const std::vector<Case> cases = {
      {1, 1s},
      {0, kResponseTimeout},
      {-5, kResponseTimeout},
      {std::nullopt, kResponseTimeout},
  };
  for (const auto& c : cases) {
    // 999 only labels the case without settings in failure output.
    SCOPED_TRACE(c.settings_seconds.value_or(999));
    // Declared before the manager, which keeps a plain pointer to it, so it is destroyed later.
    std::optional<FakeAgentConfig> config;
    if (c.settings_seconds) config.emplace(*c.settings_seconds);
    auto bus = std::make_shared<testing::FakeMessageBus>();
    // Each case needs a manager of its own, as settings and fallback are given at creation.
    auto manager =
        NewRpcManager(bus, config ? &*config : nullptr, {options_.wedge_timeout, kResponseTimeout});
    ASSERT_TRUE(manager->RegisterPluginHandler(kPlugin, kExchange, "", true));
    auto stream = std::make_shared<testing::FakePluginStream>();
    auto handle = manager->RegisterPluginStream(kPlugin, stream);
    core::RpcReply reply;
    base::Signal replied;
    std::thread requester([&] {
      reply = bus->Dispatch(kExchange, "get");
      replied.Close();
    });
    // The request reached the plugin; what remains armed is the wait for its answer.
    ASSERT_TRUE(stream->WaitForCompleted(1));
    const auto sent_at = clock().Now();
    // The send's limit is 10 s, so a deadline of 1 s or 500 ms can only be the response wait.
    // Moving the clock before that wait is armed would shift its deadline.
    ASSERT_TRUE(WaitForDeadline(sent_at + c.want));
    // For the 1 s case this stops at 999,999,999 ns; the next step adds the last one.
    Advance(c.want - 1ns);
    EXPECT_FALSE(replied.IsClosed());
    Advance(1ns);
    requester.join();
    EXPECT_EQ(ErrorText(reply), "timeout waiting for response from plugin db.aaaa1111");
  }
}

// Holds every request at the start of its forwarding, after routing found the plugin's stream,
// until the test lets it go.
class HeldRequestTest : public PluginForwardingTest {
 protected:
  // Calls ManagerTest::SetUp directly, because the manager made there is replaced at once by one
  // that uses config_, and the handler has to be registered on the latter.
  void SetUp() override {
    ManagerTest::SetUp();
    manager_ = NewRpcManager(bus_held_, &config_, options_);
    ASSERT_TRUE(manager_->RegisterPluginHandler(kPlugin, kExchange, "", true));
  }
  void TearDown() override {
    // Lets go of a request still held when a test ends early; otherwise the join below would never
    // return. Both come before the base class drops the manager.
    release_.Close();
    tasks_.Wait();
    ManagerTest::TearDown();
  }
  // Goes straight to the manager, since bus_ belongs to the one that was replaced.
  core::RpcReply RequestHeld() { return manager_->HandleBusRequest(kExchange, "get", "c", {}, ""); }

  base::Signal reached_;
  base::Signal release_;
  // A positive setting, long enough that a request waiting for a reply shows.
  static constexpr auto kHeldResponseTimeout = 30s;
  // ResponseTimeout reads the settings before ForwardToPlugin takes mu_. Blocking in that read
  // leaves the lock free, so a test can remove or replace streams while the request is held.
  FakeAgentConfig config_{kHeldResponseTimeout.count(), [this] {
                            reached_.Close();
                            release_.Wait();
                          }};
  std::shared_ptr<testing::FakeMessageBus> bus_held_ = std::make_shared<testing::FakeMessageBus>();
};

// The request finds no stream when it goes on, and takes the reason from the record that routing
// gave it.
TEST_F(HeldRequestTest, StreamRemovedBeforeTheRequestIsPendingFailsAtOnceWithItsReason) {
  auto gone = AttachPlugin(kPlugin);
  core::RpcReply reply;
  tasks_.Go("request", [&] { reply = RequestHeld(); });
  // From here on the request has its stream but is not yet pending, so the removal has nothing to
  // cancel.
  ASSERT_TRUE(reached_.WaitFor(5s));
  manager_->SetPluginStopReason(kPlugin, "suspend");
  ASSERT_TRUE(manager_->UnregisterPluginStream(kPlugin, 0));
  auto released_at = Clock::now();
  release_.Close();
  tasks_.Wait();
  // Half of the 30 s time-out, or 15 s, leaves room for a slow machine and still shows that no
  // reply was waited for.
  EXPECT_LT(Clock::now() - released_at, kHeldResponseTimeout / 2);
  EXPECT_EQ(ErrorText(reply),
            "plugin gone: plugin db.aaaa1111 stopped (suspend) while request was pending");
  ASSERT_TRUE(reply.error);
  EXPECT_TRUE(base::Is(*reply.error, ErrPluginGone));
  EXPECT_EQ(Origin(reply), "internal");
  EXPECT_THAT(gone->Sent(), IsEmpty());
}

// The request holds the first stream's record, but the reason is recorded when the second is
// removed. It is quoted only because both records share one removal cell.
TEST_F(HeldRequestTest, StreamReplacedAndThenRemovedBeforeTheRequestIsPendingQuotesTheRemoval) {
  auto found = AttachPlugin(kPlugin);
  core::RpcReply reply;
  tasks_.Go("request", [&] { reply = RequestHeld(); });
  ASSERT_TRUE(reached_.WaitFor(5s));
  auto newer = AttachPlugin(kPlugin);
  manager_->SetPluginStopReason(kPlugin, "suspend");
  ASSERT_TRUE(manager_->UnregisterPluginStream(kPlugin, handles_.back()->StreamID()));
  release_.Close();
  tasks_.Wait();
  EXPECT_EQ(ErrorText(reply),
            "plugin gone: plugin db.aaaa1111 stopped (suspend) while request was pending");
  EXPECT_THAT(found->Sent(), IsEmpty());
  EXPECT_THAT(newer->Sent(), IsEmpty());
}

// The request must switch to the plugin's current stream when it becomes pending, or it would be
// sent on one that has been replaced.
TEST_F(HeldRequestTest, StreamReplacedBeforeTheRequestIsPendingGoesToTheNewStream) {
  auto replaced = AttachPlugin(kPlugin);
  core::RpcReply reply;
  tasks_.Go("request", [&] { reply = RequestHeld(); });
  ASSERT_TRUE(reached_.WaitFor(5s));
  auto current = AttachPlugin(kPlugin, AnswerWith("from the new stream"));
  release_.Close();
  tasks_.Wait();
  EXPECT_EQ(reply.payload, "from the new stream");
  EXPECT_THAT(replaced->Sent(), IsEmpty());
  EXPECT_EQ(current->Sent().size(), 1u);
}

// Runs four requesters against 500 rounds of registering and removing a stream. A removal can fall
// before, between or after a request's steps, and in each order the request has to end without the
// clock moving.
TEST_F(ResponseTimeoutTest, RequestsRacingStreamRemovalNeverWaitForAGoneStream) {
  // Requests keep arriving while the plugin's stream is registered and removed again and again:
  // none of them may wait for a reply from a stream that is gone. Records go to the process's
  // own default, not to the capture, whose growth under this load would stall the requests.
  logging::SetDefault(*previous_logger_);
  auto manager = NewRpcManager(std::make_shared<testing::FakeMessageBus>(), nullptr, options_);
  ASSERT_TRUE(manager->RegisterPluginHandler(kPlugin, kExchange, "", true));
  // The manager holds its streams and they hold the answer, so a shared pointer here would form a
  // cycle.
  RpcManager* raw = manager.get();
  auto answer = [raw](const RpcCall& request) {
    raw->HandlePluginResponse(kPlugin, PluginReply(request, "ok"));
  };
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  // A request that waited for a reply from a gone stream would wait for its response time-out,
  // which needs the clock to move.
  EXPECT_TRUE(clock().ReturnsWithoutTimePassing([&] {
    base::TaskGroup load;
    for (int t = 0; t < 4; ++t) {
      load.Go("requester", [&] {
        while (!stop.load()) {
          core::RpcReply reply = manager->HandleBusRequest(kExchange, "get", "c", {}, "");
          ++done;
        }
      });
    }
    load.Go("churn", [&] {
      for (int i = 0; i < 500; ++i) {
        auto stream = std::make_shared<testing::FakePluginStream>();
        stream->AnswerWith(answer);
        auto handle = manager->RegisterPluginStream(kPlugin, stream);
        manager->SetPluginStopReason(kPlugin, "suspend");
        manager->UnregisterPluginStream(kPlugin, handle->StreamID());
        // The call has ended: whatever is still sent on it is never answered.
        stream->AnswerWith(nullptr);
      }
      // Set after the last round, so the requesters keep up the load throughout.
      stop = true;
    });
  }));
  // Without this the test would also pass if no request had been made.
  EXPECT_GT(done.load(), 0);
}

}  // namespace
}  // namespace belmoric::rpc
