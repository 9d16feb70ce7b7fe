/*
 * Exercises request/reply over a bus: a handler registered with Serve answers Request or
 * RequestAsync, and the tests check payloads, metadata, error texts, limits and shutdown. A Gate
 * parks handlers, so that the test decides when they return and knows how many requests are in
 * flight. Time-outs run on a simulated clock that the tests advance themselves. RawRequest goes
 * around Bus::Request to show a reply as it travels. A parked handler has to be released before
 * its bus is destroyed, because the destruction joins the handler threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/v1/bus_test_support.h"
#include "internal/bus/v1/rep_server.h"
#include "internal/core/request_errors.h"

namespace belmoric::bus::v1 {
namespace {

using namespace std::chrono_literals;
using testing::BusTest;
using testing::FakeAgentConfig;

// Holds handlers until the test lets them go.
class Gate {
 public:
  // Counts the caller in, then blocks until a permit is there and uses it up. One permit lets
  // exactly one handler out, whichever wakes first.
  void Enter() {
    base::MutexLock lock(mu_);
    ++entered_;
    ++inside_;
    changed_.NotifyAll();
    changed_.Wait(mu_, [this] { return released_ > 0; });
    --released_;
    --inside_;
  }
  void Release(int count) {
    base::MutexLock lock(mu_);
    released_ += count;
    // Handlers and WaitEntered wait on the same condition variable with different predicates, so
    // waking a single waiter could pick one that cannot go on.
    changed_.NotifyAll();
  }
  // True once `count` handlers have entered since the start.
  bool WaitEntered(int count, std::chrono::nanoseconds timeout) {
    base::MutexLock lock(mu_);
    return base::testing::WaitBounded(changed_, mu_, timeout, [&] { return entered_ >= count; });
  }
  int Inside() {
    base::MutexLock lock(mu_);
    return inside_;
  }

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  // Only grows, so WaitEntered counts over the whole life of the gate: after one handler has come
  // and gone, the next one is awaited with a count of 2.
  int entered_ = 0;
  // Handlers parked right now; unlike entered_ it drops again when one leaves.
  int inside_ = 0;
  // Permits not used yet. They may be given ahead of time: a handler that enters while some are
  // left passes straight through.
  int released_ = 0;
};

// A reply without an error of its own. Its metadata can still turn it into a failure for the
// requester, when it holds a non-empty '__rpc_error'.
core::RpcReply Ok(std::string payload, core::Metadata metadata = {}) {
  return core::RpcReply{std::move(payload), std::move(metadata), std::nullopt};
}

class RequestTest : public BusTest {
 protected:
  // A request socket of our own, to see replies exactly as the bus writes them.
  Envelope RawRequest(const std::string& exchange, const std::string& bytes) {
    // EXPECT rather than ASSERT throughout, since ASSERT returns without a value and cannot be
    // used in a function that returns one.
    auto address = bus_->GetExchangeAddress(exchange);
    EXPECT_TRUE(address);
    auto req = socket::NewReqSocket();
    EXPECT_TRUE(req->SetOption(socket::kOptionRecvDeadline, std::chrono::nanoseconds(5s)));
    EXPECT_TRUE(req->Dial(*address));
    // The bytes go out untouched, so a test can send what Bus::Request would never produce, such
    // as a broken envelope.
    EXPECT_TRUE(req->Send(socket::Message(bytes)));
    auto reply = req->Recv();
    EXPECT_TRUE(reply);
    auto envelope = reply ? unmarshalEnvelope(reply->view()) : base::Result<Envelope>();
    EXPECT_TRUE(envelope);
    return envelope.value_or(Envelope());
  }

  // A well-formed envelope holding just the metadata given: the method key is not filled in as
  // Bus::Request does it, so a test can leave it out.
  static std::string RequestBytes(const core::Metadata& metadata, const std::string& payload) {
    return createAndMarshalEnvelope("raw", metadata, payload)->bytes;
  }
};

TEST_F(RequestTest, HandlerSeesTheRequestAndTheRequesterTheReply) {
  struct Seen {
    std::string exchange, method, source, payload;
    core::Metadata metadata;
  };
  // The handler appends from another thread, but before its reply is sent, and each Request below
  // returns only with that reply. The two calls therefore cannot overlap, and the test reads the
  // list after both.
  std::vector<Seen> seen;
  ASSERT_TRUE(bus_->Serve(
      "config.v1.service",
      [&](const std::string& exchange, const std::string& method, const std::string& source,
          const core::Metadata& metadata, const std::string& payload) {
        seen.push_back({exchange, method, source, payload, metadata});
        return Ok("value:" + payload, {{"origin", "test"}});
      }));
  // A time-out of 0s is not positive, so Request falls back to the default of the bus instead of
  // expiring at once.
  core::RpcReply plain =
      bus_->Request("config.v1.service", "get", "agent-core:scheduler", {}, "agent.plugin_dir", 0s);
  ASSERT_TRUE(plain.ok()) << plain.error->Message();
  EXPECT_EQ(plain.payload, "value:agent.plugin_dir");
  // Compared as a whole: a successful reply carries the handler's metadata and no error keys
  // beside it.
  EXPECT_EQ(plain.metadata, (core::Metadata{{"origin", "test"}}));

  // The caller's own '__rpc_method' must lose: sendRequest copies the metadata first and writes
  // the method over it, so the handler cannot be told another method than the one requested.
  core::RpcReply overwritten = bus_->Request("config.v1.service", "/a.v1.S/M", "core",
                                             {{"__rpc_method", "spoofed"}, {"k", "v"}}, "", 1s);
  ASSERT_TRUE(overwritten.ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].exchange, "config.v1.service");
  EXPECT_EQ(seen[0].method, "get");
  EXPECT_EQ(seen[0].source, "agent-core:scheduler");
  EXPECT_EQ(seen[0].metadata, (core::Metadata{{"__rpc_method", "get"}}));
  EXPECT_EQ(seen[1].method, "/a.v1.S/M");
  EXPECT_EQ(seen[1].metadata, (core::Metadata{{"__rpc_method", "/a.v1.S/M"}, {"k", "v"}}));
}

TEST_F(RequestTest, RefusedBeforeAnythingIsSent) {
  // The method is checked before the exchange is looked up, so the error speaks of the method
  // although the exchange does not stand either.
  for (std::string method : {"", "has space", "line\n"}) {
    core::RpcReply reply = bus_->Request("never.v1.made", method, "s", {}, "", 1s);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->Message(),
              fmt::format("invalid method topic format for request '{}'. Must contain only "
                          "alphanumeric, dot, underscore, hyphen, or forward slash",
                          method));
  }
  // Neither the refused requests nor a lookup may bring the exchange into being.
  EXPECT_FALSE(bus_->GetExchangeAddress("never.v1.made"));

  auto subscribed = bus_->Subscribe("events.v1.stream", {});
  ASSERT_TRUE(subscribed);
  // The subscription has fixed the pattern as 'pubsub', and a request requires 'reqrep'. The
  // refusal comes from the lookup, before a socket is dialed.
  core::RpcReply wrong = bus_->Request("events.v1.stream", "m", "s", {}, "", 1s);
  ASSERT_TRUE(wrong.error);
  EXPECT_EQ(wrong.error->Message(),
            "failed to access exchange: operation requires pattern 'reqrep', but exchange "
            "'events.v1.stream' is already determined as 'pubsub'");
}

// For tests about time-outs: the clock stands still until the test advances it, so a time-out of
// 300s costs no real waiting and can be hit to the nanosecond.
class RequestTimedTest : public RequestTest, protected base::testing::SimulatedTime {};

TEST_F(RequestTimedTest, UnservedExchangeAnswersAtOnceUntilServed) {
  // A reply that waited for the time-out would need the clock to reach it.
  core::RpcReply unserved;
  // With no exchange to dial, sendRequest returns no socket and Request builds the refusal itself,
  // worded as the serving side words it when it has no handler.
  EXPECT_TRUE(clock().ReturnsWithoutTimePassing(
      [&] { unserved = bus_->Request("plugin.v1.control", "start", "core", {}, "", 60s); }));
  ASSERT_TRUE(unserved.error);
  EXPECT_EQ(unserved.error->Message(),
            "RPC error from exchange='plugin.v1.control' method='start': no handler registered "
            "for exchange 'plugin.v1.control'");
  // The origin tells a requester that the bus refused the request; a failure reported by a handler
  // has 'handler' here by default.
  EXPECT_EQ(unserved.metadata.at("__rpc_error_source"), "internal");
  EXPECT_TRUE(unserved.payload.empty());
  // The exchange exists now, but nothing serves it yet.
  EXPECT_FALSE(bus_->HasReplyHandler("plugin.v1.control"));

  ASSERT_TRUE(bus_->Serve("plugin.v1.control", [](auto&&...) { return Ok("started"); }));
  EXPECT_TRUE(bus_->HasReplyHandler("plugin.v1.control"));
  EXPECT_EQ(bus_->Request("plugin.v1.control", "start", "core", {}, "", 0s).payload, "started");
}

// A request/reply exchange that nobody declared is a plugin's to name: it goes with its handler,
// so that names made up by the thousand cost nothing once left, and its pattern goes with it.
TEST_F(RequestTest, AnUndeclaredExchangeGoesWithItsHandlerAndADeclaredOneStays) {
  // Being declared is what makes ForgetUnlessKept leave this exchange standing once its handler
  // has gone.
  ASSERT_TRUE(bus_->Declare("kept.v1.rr", kPatternReqRep));
  for (const std::string exchange : {"left.v1.rr", "kept.v1.rr"}) {
    ASSERT_TRUE(bus_->Serve(exchange, [](auto&&...) { return Ok("served"); }));
    ASSERT_EQ(bus_->Request(exchange, "m", "s", {}, "", 5s).payload, "served");
  }
  // One with a request in flight at the time, one without.
  ASSERT_TRUE(bus_->Serve("idle.v1.rr", [](auto&&...) { return Ok(""); }));
  // No request was ever sent to 'idle.v1.rr', so nothing is in flight and Unserve closes and
  // forgets it before returning. That is why its address can be checked right below without
  // waiting.
  for (const std::string exchange : {"idle.v1.rr", "kept.v1.rr"})
    ASSERT_TRUE(bus_->Unserve(exchange));
  EXPECT_FALSE(bus_->GetExchangeAddress("idle.v1.rr"));
  EXPECT_FALSE(bus_->HasReplyHandler("idle.v1.rr"));
  // Subscribing needs the 'pubsub' pattern, so it succeeds only if the earlier 'reqrep' was
  // forgotten together with the exchange.
  auto subscriber = bus_->Subscribe("idle.v1.rr", {});
  ASSERT_TRUE(subscriber) << subscriber.error().Message();
  ASSERT_TRUE((*subscriber)->Close());
  // The same text comes by two ways: for 'idle.v1.rr' the requester's side finds no exchange to
  // dial, while 'kept.v1.rr' still listens and its server answers that it has no handler. A
  // 'pubsub' pattern left behind by the closed subscription would show here as a pattern refusal
  // instead.
  for (const std::string exchange : {"idle.v1.rr", "kept.v1.rr"}) {
    core::RpcReply unserved = bus_->Request(exchange, "m", "s", {}, "", 5s);
    ASSERT_TRUE(unserved.error) << exchange;
    EXPECT_EQ(unserved.error->Message(), "RPC error from exchange='" + exchange +
                                             "' method='m': no handler registered for " +
                                             "exchange '" + exchange + "'");
  }
  // The declared one keeps its pattern and serves again.
  EXPECT_EQ(bus_->GetExchangeAddress("kept.v1.rr").value_or("?"), "inproc://kept.v1.rr");
  // The declared exchange is still 'reqrep', so a subscription is refused even while no handler is
  // registered.
  EXPECT_FALSE(bus_->Subscribe("kept.v1.rr", {}));
  ASSERT_TRUE(bus_->Serve("kept.v1.rr", [](auto&&...) { return Ok("again"); }));
  EXPECT_EQ(bus_->Request("kept.v1.rr", "m", "s", {}, "", 5s).payload, "again");
  // Unserving what was never served changes nothing.
  ASSERT_TRUE(bus_->Unserve("never.v1.rr"));
  // Unserving the others must not touch this exchange, whose handler was never taken away.
  EXPECT_EQ(bus_->Request("left.v1.rr", "m", "s", {}, "", 5s).payload, "served");
}

// A request being handled when the handler goes is answered by it; one that comes after is told
// nothing serves the exchange; and a handler that comes back in between keeps the exchange.
TEST_F(RequestTest, RequestsInFlightWhenTheHandlerGoesAreAnswered) {
  // The first round lets the exchange go after its last request; the second registers a new
  // handler while the old one is still parked.
  for (const bool served_again : {false, true}) {
    SCOPED_TRACE(served_again ? "served again" : "left");
    const std::string exchange = served_again ? "back.v1.rr" : "gone.v1.rr";
    Gate gate;
    ASSERT_TRUE(bus_->Serve(exchange, [&](auto&&...) {
      gate.Enter();
      return Ok("answered");
    }));
    core::RpcReply held;
    // Runs on its own thread because the request blocks until the gate opens, which the test does
    // only further down.
    std::thread requester([&] { held = bus_->Request(exchange, "m", "s", {}, "", 30s); });
    ASSERT_TRUE(gate.WaitEntered(1, 10s));
    ASSERT_TRUE(bus_->Unserve(exchange));
    // Unserve has removed the handler, but one request is in flight, so the server is only marked
    // as retiring and the socket must stay open for the pending reply.
    EXPECT_TRUE(bus_->GetExchangeAddress(exchange));
    // Received by the retiring server on a further context, which finds no handler. This adds a
    // second request in flight for a moment; its ending must not close the exchange under the
    // first one, because the count only falls back to 1.
    core::RpcReply late = bus_->Request(exchange, "m", "s", {}, "", 5s);
    ASSERT_TRUE(late.error);
    EXPECT_NE(late.error->Message().find("no handler registered for exchange"), std::string::npos)
        << late.error->Message();
    if (served_again) {
      // Has to happen before the gate opens: when the last request ends, the server looks for a
      // handler and, finding one, keeps the exchange and stops retiring.
      ASSERT_TRUE(bus_->Serve(exchange, [](auto&&...) { return Ok("new"); }));
    }
    gate.Release(1);
    requester.join();
    // The answer comes from the handler that took the request, not from the one registered since,
    // and not as a refusal.
    EXPECT_EQ(held.payload, "answered");
    EXPECT_FALSE(held.error) << held.error->Message();
    if (served_again) {
      // Shows that the end of the old request did not take the socket away from the new handler.
      EXPECT_EQ(bus_->Request(exchange, "m", "s", {}, "", 5s).payload, "new");
      EXPECT_TRUE(bus_->HasReplyHandler(exchange));
    }
  }
}

TEST_F(RequestTest, HandlerErrorsAndTheirOrigins) {
  struct Case {
    std::string method;
    core::RpcReply answer;
    std::string error;   // "" for success
    std::string origin;  // "<absent>" when the reply has no origin
    bool key_not_found = false;
  };
  // An origin named by the handler is kept, and an empty one is replaced by 'handler'. The 'soft'
  // row has no error but a non-empty '__rpc_error', which the requester still takes for a failure;
  // no origin is added, as that is done only for a real error. An empty '__rpc_error' counts as
  // success.
  const Case cases[] = {
      {"fails", {"partial", {}, base::Error("boom")}, "boom", "handler"},
      {"named",
       {"", {{"__rpc_error_source", "database"}}, base::Error("locked")},
       "locked",
       "database"},
      {"unnamed", {"", {{"__rpc_error_source", ""}}, base::Error("x")}, "x", "handler"},
      {"soft", {"p", {{"__rpc_error", "soft failure"}}, std::nullopt}, "soft failure", "<absent>"},
      {"empty", {"p", {{"__rpc_error", ""}}, std::nullopt}, "", "<absent>"},
      // The refusals a requester tells apart keep their identity across the bus.
      {"missing",
       {"", {}, base::Error("config key not found: agent.x")},
       "config key not found: agent.x",
       "handler",
       true},
      {"bare", {"", {}, core::ErrConfigKeyNotFound}, "config key not found", "handler", true},
      {"quoted",
       {"", {}, base::Error("lookup failed: config key not found")},
       "lookup failed: config key not found",
       "handler"},
      {"longer",
       {"", {}, base::Error("config key not found!")},
       "config key not found!",
       "handler"},
  };
  ASSERT_TRUE(
      bus_->Serve("cases.v1.errors", [&](const std::string&, const std::string& method, auto&&...) {
        // The method picks the row whose answer is returned, so one exchange covers the whole
        // table.
        for (const auto& c : cases) {
          if (c.method == method) return c.answer;
        }
        return core::RpcReply{};
      }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    core::RpcReply reply = bus_->Request("cases.v1.errors", c.method, "s", {}, "", 2s);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok());
      EXPECT_EQ(reply.payload, "p");
      continue;
    }
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->Message(), fmt::format("RPC error from exchange='cases.v1.errors' "
                                                  "method='{}': {}",
                                                  c.method, c.error));
    // The error crosses the bus as text, and its identity is rebuilt from that text. It must match
    // for the bare sentence and for the sentence followed by ': ' and a key, but not when the
    // words come later in the text or run on with '!'.
    EXPECT_EQ(base::Is(*reply.error, core::ErrConfigKeyNotFound), c.key_not_found);
    // Even the 'fails' row, whose handler returned 'partial', gives the requester no payload: a
    // failed reply is reduced to its metadata and error.
    EXPECT_TRUE(reply.payload.empty());
    EXPECT_EQ(reply.metadata.at("__rpc_error"), c.error);
    auto origin = reply.metadata.find("__rpc_error_source");
    EXPECT_EQ(origin == reply.metadata.end() ? "<absent>" : origin->second, c.origin);
  }

  // On the wire the failed reply still carries the handler's payload.
  Envelope raw = RawRequest("cases.v1.errors", RequestBytes({{"__rpc_method", "fails"}}, ""));
  EXPECT_EQ(raw.source(), "agent-bus");
  EXPECT_GT(raw.timestamp(), 0u);
  EXPECT_EQ(raw.payload(), "partial");
  EXPECT_EQ(MetadataOf(raw),
            (core::Metadata{{"__rpc_error", "boom"}, {"__rpc_error_source", "handler"}}));
}

TEST_F(RequestTest, MalformedRequestsGetTheirRepliesOnTheWire) {
  ASSERT_TRUE(bus_->Serve("raw.v1.rr", [](auto&&...) { return Ok("never"); }));
  // These bytes do not parse as an envelope, so the request is answered before a handler is looked
  // up. Such a reply is built from the error text alone, hence the empty source and the zero
  // timestamp.
  Envelope garbage = RawRequest("raw.v1.rr", "\x0a\x10short");
  EXPECT_EQ(garbage.source(), "");
  EXPECT_EQ(garbage.timestamp(), 0u);
  EXPECT_EQ(garbage.payload(), "");
  EXPECT_EQ(MetadataOf(garbage),
            (core::Metadata{{"__rpc_error",
                             "Invalid request format: failed to unmarshal message envelope: "
                             "cannot parse invalid wire-format data"}}));

  // This one parses but names no method. Its refusal takes the normal reply path, so unlike the
  // one above it has a source; the origin is left out in both.
  Envelope no_method = RawRequest("raw.v1.rr", RequestBytes({{"k", "v"}}, ""));
  EXPECT_EQ(no_method.source(), "agent-bus");
  EXPECT_EQ(MetadataOf(no_method),
            (core::Metadata{
                {"__rpc_error", "missing method topic key '__rpc_method' in request metadata"}}));
}

TEST_F(RequestTest, ThrowingHandlerIsAnsweredAndTheExchangeKeepsServing) {
  ASSERT_TRUE(
      bus_->Serve("panics.v1.rr",
                  [](const std::string&, const std::string& method, auto&&...) -> core::RpcReply {
                    // The exception leaves the handler and is caught in processRepRequest, which
                    // turns its text into the reply, so the requester need not wait for its
                    // time-out.
                    if (method == "explode") throw std::runtime_error("kaboom");
                    return Ok("fine");
                  }));
  core::RpcReply exploded = bus_->Request("panics.v1.rr", "explode", "s", {}, "", 2s);
  ASSERT_TRUE(exploded.error);
  EXPECT_EQ(exploded.error->Message(),
            "RPC error from exchange='panics.v1.rr' method='explode': internal error: handler "
            "panicked: kaboom");
  // A throw is reported with the origin 'handler', like an error that the handler returns.
  EXPECT_EQ(exploded.metadata, (core::Metadata{{"__rpc_error",
                                                "internal error: handler panicked: "
                                                "kaboom"},
                                               {"__rpc_error_source", "handler"}}));
  auto logged = RecordsOf("recovered from panic in rep handler");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(AttrText(logged[0], "panic"), "kaboom");
  EXPECT_NE(AttrText(logged[0], "stack"), "<absent>");
  // After the throw the request still has to give its in-flight place back, or the exchange would
  // lose one place with each such handler.
  EXPECT_EQ(bus_->Request("panics.v1.rr", "calm", "s", {}, "", 2s).payload, "fine");
}

TEST_F(RequestTest, UnencodableReplyBecomesAnInternalError) {
  // The byte 0xff cannot occur in UTF-8 text, and the envelope refuses it as a metadata value. The
  // error reply that follows leaves the handler's metadata out, so it does not fail for the same
  // reason.
  ASSERT_TRUE(bus_->Serve("bad.v1.reply", [](auto&&...) { return Ok("", {{"k", "\xff"}}); }));
  core::RpcReply reply = bus_->Request("bad.v1.reply", "m", "s", {}, "", 2s);
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->Message(),
            "RPC error from exchange='bad.v1.reply' method='m': internal server error: failed to "
            "marshal response envelope");
  EXPECT_EQ(RecordsOf("failed to encode response").size(), 1u);
}

TEST_F(RequestTimedTest, TimeOutTextsUseGoDurations) {
  // The gate outlives the bus: destroying the bus joins the handlers still leaving it.
  Gate gate;
  // Gives the bus a default time-out of one second, which the first two cases below rely on.
  FakeAgentConfig one_second(1);
  auto bus = NewBus(&one_second);
  ASSERT_TRUE(bus);
  ASSERT_TRUE((*bus)->Serve("slow.v1.rr", [&](auto&&...) {
    gate.Enter();
    return Ok("late");
  }));
  struct Case {
    std::chrono::nanoseconds timeout;
    std::chrono::nanoseconds effective;
    std::string text;
  };
  // 0s and -5s are not positive and fall back to the default, so both report '1s'. The other two
  // are used as given, and 1500ms is printed as '1.5s'.
  for (const Case& c : {Case{0s, 1s, "1s"}, Case{-5s, 1s, "1s"}, Case{150ms, 150ms, "150ms"},
                        Case{1500ms, 1500ms, "1.5s"}}) {
    const auto started = clock().Now();
    core::RpcReply reply;
    {
      // The request blocks this thread, so another one moves the clock. It first waits until a
      // timer is pending: an advance made before the deadline is set would not count towards it,
      // and the request would hang.
      std::jthread advance([&] {
        EXPECT_TRUE(clock().WaitForPending(1));
        Advance(c.effective);
      });
      reply = (*bus)->Request("slow.v1.rr", "wait", "s", {}, "", c.timeout);
    }
    // The inner scope has joined the advancing thread, so the clock stands exactly at the
    // deadline.
    EXPECT_EQ(clock().Now() - started, c.effective);
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->Message(),
              "request to exchange='slow.v1.rr' method='wait' timed out after " + c.text);
    // The time-out error is a new one built from text and does not wrap the socket's error, so
    // requesters cannot recognise it by that identity.
    EXPECT_FALSE(base::Is(*reply.error, socket::ErrRecvTimeout));
    EXPECT_TRUE(reply.metadata.empty());
  }
  // Each of the four timed-out requests has left a handler parked, and the bus, destroyed before
  // the gate, joins them all.
  gate.Release(4);
}

TEST_F(RequestTimedTest, LongRequestReachesItsHandlerOnce) {
  std::atomic<int> calls{0};
  ASSERT_TRUE(bus_->Serve("agent.v1.control", [&](auto&&...) {
    ++calls;
    // Long enough for any re-sending requester to have sent again, well within its time-out.
    EXPECT_TRUE(clock().WaitForPending(1));
    // Half of the request's 300s pass inside the handler, once the deadline is known to be
    // pending. The request must neither expire nor reach the handler a second time.
    Advance(150s);
    return Ok("Shutdown requested");
  }));
  core::RpcReply reply = bus_->Request("agent.v1.control", "stop", "core", {}, "", 300s);
  ASSERT_TRUE(reply.ok()) << reply.error->Message();
  EXPECT_EQ(reply.payload, "Shutdown requested");
  EXPECT_EQ(calls.load(), 1);
}

// A request whose reply nobody waits for: the reply, or the time-out, completes it on the thread
// that brings it.
TEST_F(RequestTimedTest, AnAsynchronousRequestIsAnsweredWithoutAWaitingThread) {
  // Held by the handler: destroying the bus joins the handlers still leaving it.
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(bus_->Serve("async.v1.rr",
                          [gate](auto&&, auto&&, auto&&, auto&&, const std::string& payload) {
                            gate->Enter();
                            return Ok("answer to " + payload);
                          }));
  auto send = [&](const std::string& payload) {
    // A promise can only be moved, while std::function needs a callback that can be copied, so the
    // callback shares the promise.
    auto reply = std::make_shared<std::promise<core::RpcReply>>();
    bus_->RequestAsync("async.v1.rr", "m", "s", {}, payload, 2s,
                       [reply](core::RpcReply got) { reply->set_value(std::move(got)); });
    return reply->get_future();
  };

  std::future<core::RpcReply> first = send("first");
  ASSERT_TRUE(gate->WaitEntered(1, 10s));
  // RequestAsync has returned although the handler is still parked, so nothing is ready yet.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  gate->Release(1);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  core::RpcReply reply = first.get();
  ASSERT_TRUE(reply.ok()) << reply.error->Message();
  EXPECT_EQ(reply.payload, "answer to first");

  const auto sent = clock().Now();
  std::future<core::RpcReply> late = send("second");
  ASSERT_TRUE(gate->WaitEntered(2, 10s));
  // The deadline must be pending before the clock moves, or the two advances below would not add
  // up to it.
  ASSERT_TRUE(clock().WaitForPending(1));
  // Stops one nanosecond short of the 2s to show that the request does not expire early; the next
  // advance reaches the deadline exactly.
  Advance(2s - 1ns);
  EXPECT_EQ(late.wait_for(0s), std::future_status::timeout);
  Advance(1ns);
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  reply = late.get();
  EXPECT_EQ(clock().Now() - sent, 2s);
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->Message(),
            "request to exchange='async.v1.rr' method='m' timed out after 2s");
  // The requester has given up, but the second handler is still parked, and the fixture's bus
  // could not be destroyed while it is.
  gate->Release(1);

  // A request that cannot be sent fails at once, as Request does.
  std::optional<core::RpcReply> refused;
  // An empty method is refused before anything is sent, and the callback then runs inside this
  // call. That is why it may write to a local variable that is read on the next line.
  bus_->RequestAsync("async.v1.rr", "", "s", {}, "", 2s,
                     [&](core::RpcReply got) { refused = std::move(got); });
  ASSERT_TRUE(refused && refused->error);
  EXPECT_EQ(refused->error->Message(),
            bus_->Request("async.v1.rr", "", "s", {}, "", 2s).error->Message());
}

TEST_F(RequestTest, AtMostOneHundredHandlersAtOnce) {
  Gate gate;
  ASSERT_TRUE(bus_->Serve("busy.v1.rr", [&](auto&&...) {
    gate.Enter();
    return Ok("done");
  }));
  std::atomic<int> succeeded{0};
  std::vector<std::thread> requesters;
  // One more than kMaxInFlightRequests. The bus has 256 handler threads, so it is the limit of the
  // exchange that holds the last request back, not a lack of threads.
  for (int i = 0; i < 101; ++i) {
    requesters.emplace_back([&] {
      if (bus_->Request("busy.v1.rr", "m", "s", {}, "", 60s).ok()) ++succeeded;
    });
  }
  ASSERT_TRUE(gate.WaitEntered(100, 20s));
  // The 101st is held by the serving loop, not handled.
  EXPECT_FALSE(gate.WaitEntered(101, 300ms));
  EXPECT_EQ(gate.Inside(), 100);
  // One handler leaves, the count falls to 99, and its server lets a context wait again, which
  // takes the 101st request.
  gate.Release(1);
  EXPECT_TRUE(gate.WaitEntered(101, 20s));
  // With the single permit above this makes 101, one for each request.
  gate.Release(100);
  for (auto& thread : requesters)
    thread.join();
  EXPECT_EQ(succeeded.load(), 101);
}

// A small bus, so that its limits are reached with a handful of requests.
class LimitedBusTest : public ::testing::Test {
 protected:
  // Two requests of one exchange are handled at once, three more may wait, and four handler
  // threads serve all exchanges. Two exchanges at their limit therefore use up the threads.
  LimitedBusTest()
      : bus_(10s, logging::Logger(records_),
             ServingLimits{.in_flight = 2, .waiting = 3, .handler_threads = 4}) {}

  // A request socket of our own whose request is queued once Send returns.
  socket::SocketPtr Queue(const std::string& exchange) {
    // The reply is not read here, so the request stays queued or in progress. The caller has to
    // keep the socket: letting go of it closes it and gives the request up.
    auto req = socket::NewReqSocket();
    EXPECT_TRUE(req->SetOption(socket::kOptionRecvDeadline, std::chrono::nanoseconds(10s)));
    EXPECT_TRUE(req->Dial(*bus_.GetExchangeAddress(exchange)));
    EXPECT_TRUE(req->Send(
        socket::Message(createAndMarshalEnvelope("raw", {{"__rpc_method", "m"}}, "")->bytes)));
    return req;
  }

  // Has to stand before bus_, whose initializer passes it to the logger: members are built in the
  // order they are declared.
  const std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  Gate gate_;  // outlives the bus, whose destruction joins the handlers leaving it
  Bus bus_;
};

TEST_F(LimitedBusTest, RequestsBeyondTheWaitingBoundFailAtOnce) {
  ASSERT_TRUE(bus_.Serve("busy.v1.rr", [&](auto&&...) {
    gate_.Enter();
    return Ok("done");
  }));
  std::vector<std::thread> handled;
  for (int i = 0; i < 2; ++i) {
    // These two fill the in-flight limit. Waiting for both to enter makes sure that what is queued
    // next really waits and is not handled.
    handled.emplace_back(
        [&] { EXPECT_TRUE(bus_.Request("busy.v1.rr", "m", "s", {}, "", 10s).ok()); });
  }
  ASSERT_TRUE(gate_.WaitEntered(2, 10s));
  std::vector<socket::SocketPtr> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(Queue("busy.v1.rr"));

  // The sixth request: two are handled and three wait. It fails while being sent, so the error is
  // the socket's own and not a reply from the exchange.
  core::RpcReply refused = bus_.Request("busy.v1.rr", "m", "s", {}, "", 10s);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->Message(),
            "failed to send request to 'busy.v1.rr': too many requests waiting");
  // The text is wrapped around the socket's error without losing its identity, so a requester can
  // tell a full backlog from other failures.
  EXPECT_TRUE(base::Is(*refused.error, socket::ErrBacklogFull));

  // A requester that gave up no longer holds its place.
  ASSERT_TRUE(waiting[0]->Close());
  // Queue expects its Send to succeed, so this line fails if the closed requester still counted
  // against the three waiting places.
  waiting[0] = Queue("busy.v1.rr");

  // Two handled and three waiting requests need one permit each.
  gate_.Release(5);
  for (auto& thread : handled)
    thread.join();
  for (auto& req : waiting) {
    auto reply = req->Recv();
    ASSERT_TRUE(reply) << reply.error().Message();
    auto envelope = unmarshalEnvelope(reply->view());
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->payload(), "done") << MetadataOf(*envelope)["__rpc_error"];
  }
  // No sixth entry: neither the refused request nor the one given up reached the handler.
  EXPECT_FALSE(gate_.WaitEntered(6, 0s));
}

TEST_F(LimitedBusTest, RequestFindingEveryHandlerThreadBusyIsRefusedAtOnce) {
  ASSERT_TRUE(bus_.Serve("slow.v1.rr", [&](auto&&...) {
    gate_.Enter();
    return Ok("done");
  }));
  ASSERT_TRUE(bus_.Serve("fast.v1.rr", [](auto&&...) { return Ok("fast"); }));
  // Two exchanges at their limit of two take all four threads.
  ASSERT_TRUE(bus_.Serve("slow2.v1.rr", [&](auto&&...) {
    gate_.Enter();
    return Ok("done");
  }));
  std::vector<std::thread> handled;
  // Two requests for each of two exchanges, 2 + 2 = 4, so no handler thread is left, although
  // neither exchange goes over its own limit.
  for (const char* exchange : {"slow.v1.rr", "slow.v1.rr", "slow2.v1.rr", "slow2.v1.rr"}) {
    handled.emplace_back(
        [&, exchange] { EXPECT_TRUE(bus_.Request(exchange, "m", "s", {}, "", 10s).ok()); });
  }
  ASSERT_TRUE(gate_.WaitEntered(4, 10s));

  // This exchange is idle and its server receives the request, but no thread can take it. The
  // server then refuses at once, from the bus itself, which is why the origin is 'internal'.
  core::RpcReply refused = bus_.Request("fast.v1.rr", "m", "s", {}, "", 10s);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->Message(),
            "RPC error from exchange='fast.v1.rr' method='m': too many requests in progress on "
            "the bus");
  EXPECT_EQ(refused.metadata["__rpc_error_source"], "internal");

  gate_.Release(4);
  for (auto& thread : handled)
    thread.join();
  // The refused request gave its in-flight place back, and its server goes on receiving.
  EXPECT_EQ(bus_.Request("fast.v1.rr", "m", "s", {}, "", 10s).payload, "fast");
}

TEST_F(RequestTest, ReplacedHandlerAnswersFromThenOn) {
  ASSERT_TRUE(bus_->Serve("twice.v1.rr", [](auto&&...) { return Ok("first"); }));
  EXPECT_EQ(bus_->Request("twice.v1.rr", "m", "s", {}, "", 2s).payload, "first");
  // The second Serve finds the exchange already registered, logs a warning and puts the new
  // handler in the old one's place, without an error.
  ASSERT_TRUE(bus_->Serve("twice.v1.rr", [](auto&&...) { return Ok("second"); }));
  EXPECT_EQ(bus_->Request("twice.v1.rr", "m", "s", {}, "", 2s).payload, "second");
  auto warned = RecordsOf("existing reply handler replaced");
  // Exactly one record: registering the first handler must not warn.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::kLevelWarn);
  EXPECT_EQ(AttrText(warned[0], "exchange"), "twice.v1.rr");
}

TEST_F(RequestTest, HandlersMayUseTheBus) {
  ASSERT_TRUE(bus_->Serve("inner.v1.rr", [](auto&&...) { return Ok("inner"); }));
  // Calls back into the bus from a handler. Serve takes the lock of the bus for writing, so this
  // would deadlock if handlers ran with that lock held. The nested request also needs a second
  // handler thread while this one waits for its reply.
  ASSERT_TRUE(bus_->Serve("outer.v1.rr", [this](auto&&...) {
    EXPECT_TRUE(bus_->Publish("outer.v1.events", "called", "outer", {}, ""));
    EXPECT_TRUE(bus_->Serve("late.v1.rr", [](auto&&...) { return Ok(""); }));
    return Ok("outer+" + bus_->Request("inner.v1.rr", "m", "outer", {}, "", 2s).payload);
  }));
  EXPECT_EQ(bus_->Request("outer.v1.rr", "m", "s", {}, "", 5s).payload, "outer+inner");
}

TEST_F(RequestTest, CloseDoesNotWaitForRunningHandlers) {
  Gate gate;
  std::atomic<bool> handler_done{false};
  std::string publish_after_close;
  Bus* bus = bus_.get();  // bus_ reads null while the bus is being destroyed
  ASSERT_TRUE(bus_->Serve("held.v1.rr", [&](auto&&...) {
    gate.Enter();
    // Runs after Close, because the gate opens only then. Publishing must fail with an error and
    // not touch a bus that has been shut down.
    publish_after_close = bus->Publish("held.v1.events", "t", "s", {}, "").error().Message();
    handler_done = true;
    return Ok("unseen");
  }));
  core::RpcReply reply;
  std::thread requester([&] { reply = bus_->Request("held.v1.rr", "m", "s", {}, "", 30s); });
  ASSERT_TRUE(gate.WaitEntered(1, 10s));
  ASSERT_TRUE(bus_->Close());
  // The handler is still parked, so Close has returned without waiting for it.
  EXPECT_FALSE(handler_done.load());
  // Returns long before the 30s are over, because Close completes the waiting receive.
  requester.join();
  ASSERT_TRUE(reply.error);
  // A socket closed while the bus goes on is reported as an exchange without a handler. Here the
  // bus itself has stopped, so the plain socket error is passed on.
  EXPECT_EQ(reply.error->Message(), "failed to receive response from 'held.v1.rr': object closed");
  EXPECT_TRUE(base::Is(*reply.error, socket::ErrClosed));

  EXPECT_EQ(bus_->Request("held.v1.rr", "m", "s", {}, "", 1s).error->Message(),
            "failed to access exchange: bus is closed");
  // Needed before the reset below, which joins the handler and would otherwise wait for it for
  // ever.
  gate.Release(1);
  bus_.reset();  // joins the handler
  EXPECT_TRUE(handler_done.load());
  // Written on the handler's thread; reading it is in order only after the join.
  EXPECT_EQ(publish_after_close, "failed to access exchange: bus is closed");
}

// Whoever still holds the bus after Close, no serving loop runs on: a program may end right after.
TEST_F(RequestTest, CloseReturnsAfterTheServingLoopsHaveEnded) {
  for (const std::string exchange : {"one.v1.rr", "two.v1.rr"})
    ASSERT_TRUE(bus_->Serve(exchange, [](auto&&...) { return Ok(""); }));
  // One exchange has served a request and the other has not, so both a used and an unused server
  // are shown to end.
  ASSERT_TRUE(bus_->Request("one.v1.rr", "m", "s", {}, "", 5s).ok());

  ASSERT_TRUE(bus_->Close());

  // A server logs this line once, when its serving ends, so two records right after Close mean
  // that neither is still running.
  EXPECT_EQ(RecordsOf("message bus: rep socket handler stopping due to context done").size(), 2u);
}

TEST(RepServerTest, ServingEndsWhenItsSocketClosesWithoutAStop) {
  auto records = std::make_shared<logging::testing::RecordingHandler>();
  // Built without a Bus, so that the socket can be closed while no stop has been signalled.
  auto state = std::make_shared<BusState>(logging::Logger(records), 1s);
  auto socket = socket::NewRepSocket();
  ASSERT_TRUE(socket->Listen("inproc://orphan.v1.rr"));
  auto handlers = std::make_shared<base::WorkerPool>("test", 4);
  // The returned pointer is dropped on purpose: the receive waiting on the socket holds the
  // server, and keeps it alive until the close completes that receive.
  RepServer::Start(state, "orphan.v1.rr", socket, base::Context::Background(), handlers,
                   kMaxInFlightRequests);
  // Nothing serves on a thread: closing the socket ends serving before Close returns.
  ASSERT_TRUE(socket->Close());
  std::vector<std::string> messages;
  for (const auto& record : records->Records())
    messages.push_back(record.message);
  // The first message is logged only when serving ends without a stop, as here, where the
  // background context is never done. The second follows in either case.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "rep socket closed during shutdown",
                          "message bus: rep socket handler stopping due to context done"}));
}

}  // namespace
}  // namespace belmoric::bus::v1
