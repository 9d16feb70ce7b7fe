/*
 * Exercises request and reply sockets over in-process addresses. A fixture listens with one reply
 * socket; tests open contexts on it and dial it from request sockets, so a request travels to one
 * context and that context's reply goes back to the socket that asked. Blocking peers run on
 * threads of their own, while callback receives are checked through the list that `Completions`
 * gathers. Time is simulated and moved by the tests, so those that time a blocked receive first
 * wait for it to show on the clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/bus/socket/socket.h"
#include "internal/bus/socket/test_util.h"

namespace belmoric::bus::socket {
namespace {

using namespace std::chrono_literals;
using testing::AdvanceOnceBlocked;
using testing::Completions;
using testing::RecvText;
using testing::UniqueAddress;

// GoogleTest builds a new fixture for each test, so every test has its own address and reply
// socket. SimulatedTime is a base class, so it is constructed before `rep_` and destroyed after
// it.
class ReqRepTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  // Runs before the test body, so that requesters can dial straight away; a fatal failure here
  // skips the body.
  void SetUp() override { ASSERT_OK(rep_->Listen(address_)); }

  // Uses EXPECT because fatal assertions need a function returning void. A failed dial is
  // therefore recorded and the socket is still returned.
  SocketPtr Requester(std::chrono::nanoseconds recv_deadline = 2s) {
    SocketPtr req = NewReqSocket();
    EXPECT_TRUE(req->SetOption(kOptionRecvDeadline, recv_deadline));
    EXPECT_TRUE(req->Dial(address_));
    return req;
  }

  // Gives null, with the failure recorded, when the context cannot be opened.
  SocketContextPtr Context() {
    auto context = rep_->OpenContext();
    EXPECT_TRUE(context);
    return context ? *context : nullptr;
  }

  std::string address_ = UniqueAddress();
  SocketPtr rep_ = NewRepSocket();
};

// Runs 16 requesters with 20 round trips each, 320 in all, against four contexts. Requester 3
// sends "3/7" on its eighth turn and must read "re:3/7"; a reply routed to another requester would
// carry a different prefix.
TEST_F(ReqRepTest, RepliesReachTheRequesterThatAsked) {
  constexpr int kRequesters = 16;
  std::vector<std::thread> servers;
  for (int i = 0; i < 4; ++i) {
    // The init-capture opens the context on the test's thread, so it exists before the server
    // thread starts.
    servers.emplace_back([context = Context()] {
      for (;;) {
        auto request = context->Recv();
        // A failed receive is the loop's way out, brought about by closing the reply socket below.
        if (!request) return;
        ASSERT_OK(context->Send(Message("re:" + request->ToString())));
      }
    });
  }
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequesters; ++i) {
    clients.emplace_back([this, i] {
      SocketPtr req = Requester();
      for (int n = 0; n < 20; ++n) {
        std::string body = std::to_string(i) + "/" + std::to_string(n);
        ASSERT_OK(req->Send(Message(body)));
        EXPECT_EQ(RecvText(req), "re:" + body);
      }
    });
  }
  for (auto& thread : clients)
    thread.join();
  // Closes after the clients are joined, since an earlier close would fail requests still in
  // flight; the servers can be joined only after it, as they loop until their receive fails.
  ASSERT_OK(rep_->Close());
  for (auto& thread : servers)
    thread.join();
}

TEST_F(ReqRepTest, SlowReplyArrivesAndTheRequestIsNeverDeliveredTwice) {
  std::atomic<int> deliveries{0};
  std::vector<std::thread> servers;
  for (int i = 0; i < 3; ++i) {
    // All three contexts are open before the request is sent, so a second delivery would find a
    // context ready to count it.
    servers.emplace_back([&, context = Context()] {
      auto request = context->Recv();
      if (!request) return;
      ++deliveries;
      // Long after the request, well before the requester's deadline.
      EXPECT_TRUE(clock().WaitForPending(1));
      Advance(4s);
      ASSERT_OK(context->Send(Message("done")));
    });
  }
  SocketPtr req = Requester(5s);
  ASSERT_OK(req->Send(Message("once")));
  EXPECT_EQ(RecvText(req), "done");
  ASSERT_OK(rep_->Close());  // ends the two contexts that never got a request
  for (auto& thread : servers)
    thread.join();
  // Read after the joins, when no server can add to the count any more.
  EXPECT_EQ(deliveries.load(), 1);
}

// Both requests are sent before a context exists, so they queue. The single context must then see
// "a" before "b", and each reply must go to the sender of the request received last.
TEST_F(ReqRepTest, RequestsWaitForAContextInArrivalOrder) {
  SocketPtr a = Requester();
  SocketPtr b = Requester();
  ASSERT_OK(a->Send(Message("a")));
  ASSERT_OK(b->Send(Message("b")));
  auto context = Context();
  auto first = context->Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ToString(), "a");
  ASSERT_OK(context->Send(Message("to a")));
  auto second = context->Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ToString(), "b");
  ASSERT_OK(context->Send(Message("to b")));
  EXPECT_EQ(RecvText(a), "to a");
  EXPECT_EQ(RecvText(b), "to b");
}

TEST_F(ReqRepTest, ReplyToAnAbandonedRequestIsDropped) {
  SocketPtr req = Requester(30ms);
  ASSERT_OK(req->Send(Message("first")));
  auto slow = Context();
  // Takes "first" off the queue, so that its reply can still be sent after the requester has given
  // up.
  ASSERT_TRUE(slow->Recv());
  {
    // The requester blocks on this very thread, so the clock has to be moved from elsewhere once
    // it waits.
    auto advance = AdvanceOnceBlocked(clock(), 30ms);
    auto timed_out = req->Recv();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().Message(), "receive time out");
  }

  // Replaces the 30ms deadline for the next receive.
  ASSERT_OK(req->SetOption(kOptionRecvDeadline, std::chrono::nanoseconds(2s)));
  // Sent before the stale reply, so that the requester has a new request in flight when the answer
  // to the old one turns up. Matching by socket alone would hand it "answer to first".
  ASSERT_OK(req->Send(Message("second")));
  ASSERT_OK(slow->Send(Message("answer to first")));  // nobody takes it
  auto fresh = Context();
  auto second = fresh->Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ToString(), "second");
  ASSERT_OK(fresh->Send(Message("answer to second")));
  EXPECT_EQ(RecvText(req), "answer to second");
}

// The closed socket's request was queued first, so receiving "live" shows that closing took "gone"
// out of the queue.
TEST_F(ReqRepTest, RequestOfAClosedRequesterNeverReachesAContext) {
  SocketPtr gone = Requester();
  ASSERT_OK(gone->Send(Message("gone")));
  ASSERT_OK(gone->Close());
  SocketPtr live = Requester();
  ASSERT_OK(live->Send(Message("live")));
  auto context = Context();
  auto request = context->Recv();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->ToString(), "live");
}

TEST_F(ReqRepTest, ContextsIgnoreTheListeningSocketsDeadline) {
  ASSERT_OK(rep_->SetOption(kOptionRecvDeadline, std::chrono::nanoseconds(10ms)));
  auto context = Context();
  std::thread late([this] {
    // Far past the listening socket's deadline: a context that took it would have given up.
    Advance(1s);
    SocketPtr req = Requester();
    ASSERT_OK(req->Send(Message("late")));
    EXPECT_EQ(RecvText(req), "ok");
  });
  auto request = context->Recv();
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_EQ(request->ToString(), "late");
  ASSERT_OK(context->Send(Message("ok")));
  late.join();
}

// Covers a receive with no request sent, a reply with no request received, a send before dialing
// and a second dial. Opening a context on a request socket fails differently, as that kind has
// none at any time.
TEST_F(ReqRepTest, OutOfOrderCallsAreRefused) {
  SocketPtr req = Requester();
  EXPECT_ERROR_IS(req->Recv(), ErrState);
  auto context = Context();
  EXPECT_ERROR_IS(context->Send(Message("unasked")), ErrState);
  EXPECT_ERROR_IS(NewReqSocket()->Send(Message("undialed")), ErrState);
  EXPECT_ERROR_IS(req->Dial(address_), ErrState);
  EXPECT_ERROR_IS(NewReqSocket()->OpenContext(), ErrNotSupported);
}

TEST_F(ReqRepTest, ClosingTheListenerEndsWaitingContextsAndRequesters) {
  auto holder = Context();
  auto waiting = Context();
  SocketPtr req = Requester(10s);
  ASSERT_OK(req->Send(Message("never answered")));
  // `holder` takes the only request, leaving `waiting` with nothing to receive and the requester
  // without a reply.
  ASSERT_TRUE(holder->Recv());
  std::thread context_thread([&] { EXPECT_ERROR_IS(waiting->Recv(), ErrClosed); });
  std::thread requester_thread([&] { EXPECT_ERROR_IS(req->Recv(), ErrClosed); });
  // Counts the requester's 10s wait; the context's wait has no deadline and does not show on the
  // clock.
  ASSERT_TRUE(clock().WaitForPending(1));
  ASSERT_OK(rep_->Close());
  context_thread.join();
  requester_thread.join();
  EXPECT_ERROR_IS(holder->Send(Message("too late")), ErrClosed);
  EXPECT_ERROR_IS(rep_->OpenContext(), ErrClosed);
  EXPECT_ERROR_IS(req->Send(Message("again")), ErrClosed);
  // Closing gave up the address, so a new dial finds no listener instead of a closed one.
  EXPECT_ERROR_IS(NewReqSocket()->Dial(address_), ErrConnectionRefused);
}

TEST_F(ReqRepTest, ClosedContextWakesItsReceiveAndTakesNoMoreRequests) {
  auto context = Context();
  // Whether the receive is already waiting or comes after the close, it ends closed.
  std::thread blocked([&] { EXPECT_ERROR_IS(context->Recv(), ErrClosed); });
  ASSERT_OK(context->Close());
  blocked.join();
  EXPECT_ERROR_IS(context->Close(), ErrClosed);

  SocketPtr req = Requester();
  ASSERT_OK(req->Send(Message("for the next context")));
  // Had the closed context still been in line, it would have swallowed the request and this
  // receive would not get it.
  auto next = Context();
  auto request = next->Recv();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->ToString(), "for the next context");
}

TEST_F(ReqRepTest, AsynchronousContextReceivesInTurnWithTheBlockingOnes) {
  Completions done;
  auto async = Context();
  ASSERT_OK(async->RecvAsync(done.Callback()));
  // One receive is pending, so both the callback and the blocking form are refused; neither
  // refusal may add a result to `done`.
  EXPECT_ERROR_IS(async->RecvAsync(done.Callback()), ErrState);
  EXPECT_ERROR_IS(async->Recv(), ErrState);
  SocketPtr first = Requester();
  ASSERT_OK(first->Send(Message("first")));
  // Completed on the requester's thread, within its send.
  EXPECT_EQ(done.results(), (std::vector<std::string>{"first"}));
  ASSERT_OK(async->Send(Message("re:first")));
  EXPECT_EQ(RecvText(first), "re:first");

  // A request already waiting completes the receive at once.
  SocketPtr second = Requester();
  ASSERT_OK(second->Send(Message("second")));
  ASSERT_OK(async->RecvAsync(done.Callback()));
  EXPECT_EQ(done.results(), (std::vector<std::string>{"first", "second"}));
  ASSERT_OK(async->Send(Message("re:second")));
  EXPECT_EQ(RecvText(second), "re:second");

  // Closing the context, or the listening socket, completes a pending receive.
  ASSERT_OK(async->RecvAsync(done.Callback()));
  ASSERT_OK(async->Close());
  auto other = Context();
  ASSERT_OK(other->RecvAsync(done.Callback()));
  ASSERT_OK(rep_->Close());
  EXPECT_EQ(done.results(),
            (std::vector<std::string>{"first", "second", "<object closed>", "<object closed>"}));
}

// With room for two, "one" and "two" wait and "three" is refused. Closing the sender of "one"
// frees its place, so the same socket can send "three" again, and contexts then receive "two" and
// "three".
TEST_F(ReqRepTest, BacklogBeyondItsLengthRefusesAtOnceAndForgetsAbandonedRequests) {
  ASSERT_OK(rep_->SetOption(kOptionBacklogLength, std::int64_t{2}));
  EXPECT_ERROR_IS(rep_->SetOption(kOptionBacklogLength, std::int64_t{0}), ErrInvalidValue);
  // Keeps the requesters alive, since destroying a socket closes it and would withdraw its
  // request.
  std::vector<SocketPtr> waiting;
  for (const char* body : {"one", "two"}) {
    waiting.push_back(Requester());
    ASSERT_OK(waiting.back()->Send(Message(body)));
  }
  SocketPtr refused = Requester();
  auto sent = refused->Send(Message("three"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(), "too many requests waiting");

  ASSERT_OK(waiting[0]->Close());
  ASSERT_OK(refused->Send(Message("three")));
  for (const char* expected : {"two", "three"}) {
    auto context = Context();
    auto request = context->Recv();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->ToString(), expected);
  }
}

// A reply awaited without a thread: the replier's send, the deadline or a close completes the
// receive, once; a reply that came first completes it at once.
TEST_F(ReqRepTest, AsynchronousReceiveOfTheReply) {
  SocketContextPtr context = Context();
  SocketPtr req = Requester(2s);
  Completions done;
  EXPECT_ERROR_IS(req->RecvAsync(done.Callback()), ErrState);  // no request in flight

  ASSERT_OK(req->Send(Message(std::string("one"))));
  ASSERT_OK(req->RecvAsync(done.Callback()));
  EXPECT_ERROR_IS(req->RecvAsync(done.Callback()), ErrState);
  EXPECT_EQ(context->Recv()->ToString(), "one");
  // The context having received the request is not enough; the callback waits for the reply.
  EXPECT_TRUE(done.results().empty());
  ASSERT_OK(context->Send(Message(std::string("re:one"))));
  EXPECT_EQ(done.results(), (std::vector<std::string>{"re:one"}));

  // Here the reply is sent before the receive starts, so RecvAsync finds it there and completes at
  // once.
  ASSERT_OK(req->Send(Message(std::string("two"))));
  EXPECT_EQ(context->Recv()->ToString(), "two");
  ASSERT_OK(context->Send(Message(std::string("re:two"))));
  ASSERT_OK(req->RecvAsync(done.Callback()));
  EXPECT_EQ(done.results(), (std::vector<std::string>{"re:one", "re:two"}));

  // The deadline counts from the receive; a reply after it is not taken.
  ASSERT_OK(req->Send(Message(std::string("three"))));
  EXPECT_EQ(context->Recv()->ToString(), "three");
  ASSERT_OK(req->RecvAsync(done.Callback()));
  // One nanosecond short of 2s the count is still two; the next nanosecond adds the timeout as the
  // third result.
  Advance(2s - 1ns);
  EXPECT_EQ(done.results().size(), 2u);
  Advance(1ns);
  // The late reply is sent without error, yet the results stay at three.
  ASSERT_OK(context->Send(Message(std::string("re:three"))));
  EXPECT_EQ(done.results(), (std::vector<std::string>{"re:one", "re:two", "<receive time out>"}));

  // A timed-out request does not stand in the way of the next one. No context receives "four"; the
  // close alone completes its receive.
  ASSERT_OK(req->Send(Message(std::string("four"))));
  ASSERT_OK(req->RecvAsync(done.Callback()));
  ASSERT_OK(req->Close());
  EXPECT_EQ(done.results().back(), "<object closed>");
  EXPECT_EQ(done.results().size(), 4u);
  EXPECT_EQ(clock().Pending(), 0u) << "the deadline of a completed receive is still armed";

  // The reply socket going away completes it too.
  SocketPtr other = Requester(2s);
  ASSERT_OK(other->Send(Message(std::string("five"))));
  ASSERT_OK(other->RecvAsync(done.Callback()));
  ASSERT_OK(rep_->Close());
  EXPECT_EQ(done.results().back(), "<object closed>");
  EXPECT_EQ(done.results().size(), 5u);
}

}  // namespace
}  // namespace belmoric::bus::socket
