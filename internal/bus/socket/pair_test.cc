/*
 * Drives pair sockets through sending, receiving, closing, interrupts and asynchronous receives on
 * a simulated clock. A send goes into the receiving end's queue of 128, so a test fills a queue by
 * sending while the other side does not read. Where a call has to be blocked first, the test waits
 * until that wait shows on the clock, and only then advances time, closes something or reads;
 * acting earlier would miss the blocked path. Deadlines of an hour keep such waits from expiring
 * on their own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/bus/socket/socket.h"
#include "internal/bus/socket/test_util.h"

namespace belmoric::bus::socket {
namespace {

using namespace std::chrono_literals;
using testing::AdvanceOnceBlocked;
using testing::Completions;
using testing::RecvText;
using testing::UniqueAddress;

class PairTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  void SetUp() override { ASSERT_OK(listener_->Listen(address_)); }

  SocketPtr Dialer() {
    // ASSERT macros need a function that returns void, so a failed dial is only recorded and the
    // unconnected socket is still returned.
    SocketPtr dialer = NewPairSocket();
    EXPECT_TRUE(dialer->Dial(address_));
    return dialer;
  }

  std::string address_ = UniqueAddress();
  SocketPtr listener_ = NewPairSocket();
};

TEST_F(PairTest, BothDirections) {
  SocketPtr dialer = Dialer();
  ASSERT_OK(dialer->Send(Message("to listener")));
  ASSERT_OK(listener_->Send(Message("to dialer")));
  EXPECT_EQ(RecvText(listener_), "to listener");
  EXPECT_EQ(RecvText(dialer), "to dialer");
}

TEST_F(PairTest, OnePeerAtATime) {
  SocketPtr first = Dialer();
  EXPECT_ERROR_IS(NewPairSocket()->Dial(address_), ErrConnectionRefused);
  // Close makes the listening end forget this peer before it returns, so the next dial is accepted
  // without a wait.
  ASSERT_OK(first->Close());
  SocketPtr second = Dialer();
  ASSERT_OK(second->Send(Message("from second")));
  EXPECT_EQ(RecvText(listener_), "from second");
}

TEST_F(PairTest, QueueOf128BlocksTheSenderUntilTheDeadline) {
  SocketPtr dialer = Dialer();
  ASSERT_OK(listener_->SetOption(kOptionSendDeadline, std::chrono::nanoseconds(30ms)));
  // The dialer reads nothing, so these fill its incoming queue, which is where the listener's
  // sends go.
  for (int i = 0; i < 128; ++i)
    ASSERT_OK(listener_->Send(Message(std::to_string(i))));
  {
    auto started = clock().Now();
    auto advance = AdvanceOnceBlocked(clock(), 30ms);
    auto full = listener_->Send(Message("129th"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().Message(), "send time out");
    EXPECT_EQ(clock().Now() - started, 30ms);
  }
  // Taking "0" frees one slot and "128" fills it again, so the queue now holds "1" to "128" and
  // the next send has to wait.
  EXPECT_EQ(RecvText(dialer), "0");
  ASSERT_OK(listener_->Send(Message("128")));

  // A sender with a long deadline waits for room instead, however long the reader takes.
  ASSERT_OK(listener_->SetOption(kOptionSendDeadline, std::chrono::nanoseconds(1h)));
  std::thread reader([&] {
    EXPECT_TRUE(clock().WaitForPending(1));
    // One minute short of the sender's deadline: the send is still waiting when the read of "1"
    // makes room.
    Advance(59min);
    EXPECT_EQ(RecvText(dialer), "1");
  });
  ASSERT_OK(listener_->Send(Message("129")));
  reader.join();
}

TEST_F(PairTest, WhatAPeerSentStaysReadableAfterItLeaves) {
  SocketPtr dialer = Dialer();
  ASSERT_OK(dialer->Send(Message("a")));
  ASSERT_OK(dialer->Send(Message("b")));
  ASSERT_OK(dialer->Close());
  // Both messages sit in the listener's own queue; the dialer's Close cleared only the dialer's
  // queue.
  EXPECT_EQ(RecvText(listener_), "a");
  EXPECT_EQ(RecvText(listener_), "b");
}

TEST_F(PairTest, SendWithoutPeerWaitsForOne) {
  ASSERT_OK(listener_->SetOption(kOptionSendDeadline, std::chrono::nanoseconds(30ms)));
  {
    auto advance = AdvanceOnceBlocked(clock(), 30ms);
    EXPECT_ERROR_IS(listener_->Send(Message("nobody")), ErrSendTimeout);
  }

  ASSERT_OK(listener_->SetOption(kOptionSendDeadline, std::chrono::nanoseconds(5s)));
  SocketPtr dialer;
  std::thread late([&] {
    // Dialing only after the send has begun to wait makes the new connection wake it, rather than
    // be found at once.
    EXPECT_TRUE(clock().WaitForPending(1));
    dialer = Dialer();
  });
  ASSERT_OK(listener_->Send(Message("first contact")));
  // The other thread assigns the dialer, so it may be read only after the join.
  late.join();
  EXPECT_EQ(RecvText(dialer), "first contact");
}

TEST_F(PairTest, BlockedSenderMovesToTheNextPeerOrEndsOnItsOwnClose) {
  SocketPtr dialer = Dialer();
  for (int i = 0; i < 128; ++i)
    ASSERT_OK(listener_->Send(Message("fill")));
  // Deadlines far off, so that the blocked senders show on the clock.
  ASSERT_OK(listener_->SetOption(kOptionSendDeadline, std::chrono::nanoseconds(1h)));
  std::thread blocked([&] { ASSERT_OK(listener_->Send(Message("for the next peer"))); });
  ASSERT_TRUE(clock().WaitForPending(1));
  // The blocked send is waiting for room in this peer's queue. The close turns that wait into
  // ErrConnectionRefused inside the sending end, which keeps the message and waits for another
  // peer instead of failing.
  ASSERT_OK(dialer->Close());
  SocketPtr next = Dialer();
  blocked.join();
  EXPECT_EQ(RecvText(next), "for the next peer");

  // Now the other direction: the listener's queue fills up, and the sender will close its own
  // socket.
  for (int i = 0; i < 128; ++i)
    ASSERT_OK(next->Send(Message("fill")));
  ASSERT_OK(next->SetOption(kOptionSendDeadline, std::chrono::nanoseconds(1h)));
  std::thread stuck([&] { EXPECT_ERROR_IS(next->Send(Message("never")), ErrClosed); });
  ASSERT_TRUE(clock().WaitForPending(1));
  // The stuck send waits on the listener's lock, not its own, so it learns of this close through
  // the closed flag. That flag is checked before the lost connection, hence ErrClosed and no
  // search for another peer.
  ASSERT_OK(next->Close());
  stuck.join();
}

TEST_F(PairTest, ReceiveDeadline) {
  SocketPtr dialer = Dialer();
  ASSERT_OK(dialer->SetOption(kOptionRecvDeadline, std::chrono::nanoseconds(20ms)));
  {
    auto advance = AdvanceOnceBlocked(clock(), 20ms);
    EXPECT_ERROR_IS(dialer->Recv(), ErrRecvTimeout);
  }
  // A socket that has dialed cannot listen as well.
  EXPECT_ERROR_IS(dialer->Listen(UniqueAddress()), ErrState);
}

// A wait that a signal ends: the caller learns it at once, and nothing was taken or sent.
TEST_F(PairTest, AnInterruptEndsAWaitWithoutTakingOrSending) {
  SocketPtr dialer = Dialer();
  const Deadline far = clock().Now() + 1h;
  {
    base::Signal interrupt;
    std::thread receiver(
        [&] { EXPECT_ERROR_IS(dialer->RecvUntil(far, {&interrupt}), ErrInterrupted); });
    ASSERT_TRUE(clock().WaitForPending(1));
    interrupt.Close();
    receiver.join();
  }
  ASSERT_OK(listener_->Send(Message("after the interrupt")));
  EXPECT_EQ(RecvText(dialer), "after the interrupt");

  // A queue of 128 that stays full: the interrupted send leaves it as it was.
  for (int i = 0; i < 128; ++i)
    ASSERT_OK(listener_->Send(Message(std::to_string(i))));
  {
    base::Signal interrupt;
    std::thread sender([&] {
      EXPECT_ERROR_IS(listener_->SendUntil(Message("129th"), far, {&interrupt}), ErrInterrupted);
    });
    ASSERT_TRUE(clock().WaitForPending(1));
    interrupt.Close();
    sender.join();
  }
  // Reading exactly "0" to "127", and then timing out on an empty queue, shows that the
  // interrupted "129th" was never queued.
  for (int i = 0; i < 128; ++i)
    ASSERT_EQ(RecvText(dialer), std::to_string(i));
  ASSERT_OK(dialer->SetOption(kOptionRecvDeadline, std::chrono::nanoseconds(1ms)));
  {
    auto advance = AdvanceOnceBlocked(clock(), 1ms);
    EXPECT_ERROR_IS(dialer->Recv(), ErrRecvTimeout);
  }

  // Without a peer, a send waits for one until interrupted.
  ASSERT_OK(dialer->Close());
  base::Signal closed;
  closed.Close();
  // The closed peer has been forgotten, so the send would have to wait, and the signal closed
  // beforehand ends it at once.
  EXPECT_ERROR_IS(listener_->SendUntil(Message("nobody"), far, {&closed}), ErrInterrupted);
}

// An interrupt closed already ends only a call that would wait; the call's own deadline stands in
// for the socket's option.
TEST_F(PairTest, InterruptedCallsTakeWhatNeedsNoWait) {
  SocketPtr dialer = Dialer();
  base::Signal open;
  base::Signal closed;
  closed.Close();
  // There is a peer with room in its queue, so the closed signal does not matter.
  ASSERT_OK(listener_->SendUntil(Message("queued"), kNoDeadline, {&open, &closed}));
  auto got = dialer->RecvUntil(kNoDeadline, {&closed});
  ASSERT_OK(got);
  EXPECT_EQ(got->view(), "queued");
  // The queue is empty again, so the same closed signal now ends the call, although it has no
  // deadline.
  EXPECT_ERROR_IS(dialer->RecvUntil(kNoDeadline, {&open, &closed}), ErrInterrupted);

  ASSERT_OK(dialer->SetOption(kOptionRecvDeadline, std::chrono::nanoseconds(1h)));
  {
    auto started = clock().Now();
    auto advance = AdvanceOnceBlocked(clock(), 20ms);
    // The call's 20ms must win over the socket's option of one hour.
    EXPECT_ERROR_IS(dialer->RecvUntil(started + 20ms, {&open}), ErrRecvTimeout);
    EXPECT_EQ(clock().Now() - started, 20ms);
  }
  EXPECT_ERROR_IS(NewSubSocket()->RecvUntil(kNoDeadline, {}), ErrNotSupported);
}

// A receive armed on an empty queue is completed by the next send, on the sender's thread, and only
// once: the message after it is queued for the receives that follow.
TEST_F(PairTest, AsyncReceiveTakesWhatIsQueuedOrTheNextSend) {
  SocketPtr dialer = Dialer();
  Completions done;
  ASSERT_OK(dialer->Send(Message("queued")));
  ASSERT_OK(listener_->RecvAsync(done.Callback()));
  // A queued message completes the receive inside RecvAsync, on this thread, so the result can be
  // checked without waiting.
  EXPECT_EQ(done.results(), std::vector<std::string>{"queued"});

  base::Mutex mu;
  base::CondVar cv;
  std::optional<std::string> got;
  std::thread::id completed_on;
  ASSERT_OK(listener_->RecvAsync([&](base::Result<Message> message) {
    base::MutexLock lock(mu);
    got = message ? message->ToString() : "<" + message.error().Message() + ">";
    completed_on = std::this_thread::get_id();
    cv.NotifyAll();
  }));
  // One receive may be armed at a time. The refused callback is not kept, which is why the count
  // at the end is still one.
  EXPECT_ERROR_IS(listener_->RecvAsync(done.Callback()), ErrState);
  std::thread::id sender_id;
  std::thread sender([&] {
    sender_id = std::this_thread::get_id();
    ASSERT_OK(dialer->Send(Message("later")));
    ASSERT_OK(dialer->Send(Message("after it")));
  });
  sender.join();
  {
    base::MutexLock lock(mu);
    cv.Wait(mu, [&] { return got.has_value(); });
    EXPECT_EQ(*got, "later");
    EXPECT_EQ(completed_on, sender_id);
  }
  EXPECT_EQ(RecvText(listener_), "after it");
  EXPECT_EQ(done.results().size(), 1u);
}

// Close completes a pending receive with ErrClosed exactly once, and a withdrawn one never.
TEST_F(PairTest, AsyncReceiveEndsOnCloseOrIsWithdrawn) {
  SocketPtr dialer = Dialer();
  Completions withdrawn;
  ASSERT_OK(dialer->RecvAsync(withdrawn.Callback()));
  ASSERT_OK(dialer->CancelRecvAsync());
  EXPECT_ERROR_IS(dialer->CancelRecvAsync(), ErrState);
  // Were the withdrawn receive still armed, it would take this message and the plain receive below
  // would find nothing.
  ASSERT_OK(listener_->Send(Message("for a plain receive")));
  EXPECT_EQ(RecvText(dialer), "for a plain receive");
  EXPECT_TRUE(withdrawn.results().empty());

  Completions closed;
  ASSERT_OK(dialer->RecvAsync(closed.Callback()));
  ASSERT_OK(dialer->Close());
  EXPECT_ERROR_IS(dialer->Close(), ErrClosed);
  // Close has already taken the pending receive out, so there is nothing to withdraw; cancelling
  // reports that state rather than ErrClosed.
  EXPECT_ERROR_IS(dialer->CancelRecvAsync(), ErrState);
  EXPECT_EQ(closed.results(), std::vector<std::string>{"<" + ErrClosed.Message() + ">"});
  EXPECT_ERROR_IS(dialer->RecvAsync(closed.Callback()), ErrClosed);
  EXPECT_EQ(closed.results().size(), 1u);
  EXPECT_ERROR_IS(NewSubSocket()->CancelRecvAsync(), ErrNotSupported);
}

// A receiver that takes one message at a time holds the sender back as a blocking one does: the
// queue of 128 fills, the next send waits for room until its deadline, and a receive that takes a
// queued message lets a waiting sender in.
TEST_F(PairTest, AsyncReceiveKeepsTheSendersBackPressure) {
  SocketPtr dialer = Dialer();
  Completions done;
  ASSERT_OK(dialer->RecvAsync(done.Callback()));
  // That is 129 sends: "0" goes straight to the armed receive, and "1" to "128" fill the queue.
  for (int i = 0; i <= 128; ++i)
    ASSERT_OK(listener_->Send(Message(std::to_string(i))));
  EXPECT_EQ(done.results(), std::vector<std::string>{"0"});
  ASSERT_OK(listener_->SetOption(kOptionSendDeadline, std::chrono::nanoseconds(30ms)));
  {
    auto advance = AdvanceOnceBlocked(clock(), 30ms);
    EXPECT_ERROR_IS(listener_->Send(Message("no room")), ErrSendTimeout);
  }

  ASSERT_OK(listener_->SetOption(kOptionSendDeadline, std::chrono::nanoseconds(1h)));
  std::thread blocked([&] { ASSERT_OK(listener_->Send(Message("129"))); });
  ASSERT_TRUE(clock().WaitForPending(1));
  // With messages queued, this receive takes "1" at once instead of being armed, and the freed
  // slot lets "129" in.
  ASSERT_OK(dialer->RecvAsync(done.Callback()));
  blocked.join();
  EXPECT_EQ(done.results(), (std::vector<std::string>{"0", "1"}));
  // "2" to "129" are again 128 messages; the sender that waited comes last, so the order held.
  for (int i = 2; i <= 129; ++i)
    ASSERT_EQ(RecvText(dialer), std::to_string(i));
}

}  // namespace
}  // namespace belmoric::bus::socket
