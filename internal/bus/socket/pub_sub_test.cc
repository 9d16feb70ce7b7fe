/*
 * Exercises publish and subscribe sockets end to end: which frames a subscriber gets, what a full
 * queue lets go, and how deadlines, closing, threads and callbacks behave. A fixture gives each
 * test a publisher that already listens, and its helpers attach subscribers, publish text frames
 * and read a queue until the receive times out. Tests attach subscribers before they publish,
 * since a frame reaches only sockets subscribed at that moment. Most publish first and drain
 * afterwards, so the queues themselves are under test. Later tests use threads that sleep in a
 * receive, or callbacks completed by the publishing call.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/bus/socket/socket.h"
#include "internal/bus/socket/test_util.h"

namespace belmoric::bus::socket {
namespace {

using namespace std::chrono_literals;
using testing::AdvanceOnceBlocked;
using testing::Completions;
using testing::RecvText;
using testing::UniqueAddress;

// Each test gets a fixture object of its own, and so its own address and publisher.
class PubSubTest : public ::testing::Test {
 protected:
  // The publisher must be listening before a test body runs, because Subscriber dials the address
  // at once.
  void SetUp() override { ASSERT_OK(pub_->Listen(address_)); }

  // Returns a socket that is subscribed, bounded in its waits and connected, in that order, so no
  // frame can arrive before its prefixes are in place. The checks are EXPECT because a fatal gtest
  // assertion returns without a value, which a function returning a socket cannot do.
  SocketPtr Subscriber(const std::vector<std::string>& prefixes) {
    SocketPtr sub = NewSubSocket();
    for (const auto& prefix : prefixes)
      EXPECT_TRUE(sub->SetOption(kOptionSubscribe, prefix));
    EXPECT_TRUE(sub->SetOption(kOptionRecvDeadline, std::chrono::nanoseconds(20ms)));
    EXPECT_TRUE(sub->Dial(address_));
    return sub;
  }

  void Publish(const std::string& frame) { ASSERT_OK(pub_->Send(Message(frame))); }

  // Every frame queued for the socket, in order, until its receive deadline passes.
  static std::vector<std::string> Drain(const SocketPtr& sub) {
    // The loop ends only when a receive fails, so the socket needs a non-zero deadline: zero means
    // wait for ever. An ending other than a time-out, such as a closed socket, fails the test.
    // Each call also waits out one full deadline, even on an empty queue.
    std::vector<std::string> frames;
    for (;;) {
      auto frame = sub->Recv();
      if (!frame) {
        EXPECT_TRUE(base::Is(frame.error(), ErrRecvTimeout)) << frame.error().Message();
        return frames;
      }
      frames.push_back(frame->ToString());
    }
  }

  std::string address_ = UniqueAddress();
  SocketPtr pub_ = NewPubSocket();
};

TEST_F(PubSubTest, PrefixesMatchTheFirstBytesOfTheFrame) {
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> received;
  };
  const std::vector<std::string> published = {
      "ready.db.x1\nA", "startfailed.db\nB", "heartbeat.db\nC", "shutdown\nD", "shutdown.later\nE"};
  // The newline is an ordinary byte to the matcher: "shutdown" also takes "shutdown.later\nE",
  // while "shutdown\n" takes only the exact name. An empty prefix matches every frame, which
  // differs from having no prefix at all.
  const Case cases[] = {
      {{"ready.", "startfailed."}, {"ready.db.x1\nA", "startfailed.db\nB"}},
      {{""}, published},
      {{"shutdown"}, {"shutdown\nD", "shutdown.later\nE"}},
      {{"shutdown\n"}, {"shutdown\nD"}},
      {{"ready.", "ready.db"}, {"ready.db.x1\nA"}},  // two matching prefixes: one copy
      {{}, {}},                                      // nothing subscribed: nothing received
  };
  // All cases are attached before the first publish, so each socket sees the same five frames and
  // differs only in its prefixes.
  std::vector<SocketPtr> subs;
  for (const auto& c : cases)
    subs.push_back(Subscriber(c.prefixes));
  for (const auto& frame : published)
    Publish(frame);
  for (std::size_t i = 0; i < subs.size(); ++i) {
    EXPECT_EQ(Drain(subs[i]), cases[i].received) << "case " << i;
  }
}

TEST_F(PubSubTest, StalledSubscriberKeepsTheNewest128) {
  SocketPtr stalled = Subscriber({""});
  SocketPtr other = Subscriber({"t"});
  // Neither socket reads during the loop, so both queues overflow: the oldest 172 of 300 frames go
  // and t172 to t299 stay, in order.
  for (int i = 0; i < 300; ++i)
    Publish("t" + std::to_string(i));
  std::vector<std::string> expected;
  for (int i = 300 - 128; i < 300; ++i)
    expected.push_back("t" + std::to_string(i));
  EXPECT_EQ(Drain(stalled), expected);
  EXPECT_EQ(Drain(other), expected);
  // Only what a full queue let go counts; a frame that matches no prefix is no drop.
  SocketPtr unmatched = Subscriber({"u"});
  // Both older queues were drained above, so this frame fits without a drop and their counts stay
  // at 172.
  Publish("t-more");
  EXPECT_EQ(stalled->DroppedFrames().value(), 300u - 128u);
  EXPECT_EQ(other->DroppedFrames().value(), 300u - 128u);
  EXPECT_EQ(unmatched->DroppedFrames().value(), 0u);
  EXPECT_EQ(NewPubSocket()->DroppedFrames().error().Message(), "operation not supported");
}

TEST_F(PubSubTest, StalledSubscriberKeepsTheNewestFramesWithinItsByteBudget) {
  auto frame = [](char tag, std::size_t size) {
    return std::string(1, tag) + std::string(size - 1, '.');
  };
  SocketPtr budgeted = Subscriber({""});
  ASSERT_OK(budgeted->SetOption(kOptionRecvQueueBytes, std::int64_t{1000}));
  // Ten frames, 'a' to 'j', of 300 bytes each: three make 900 bytes and fit in 1000, a fourth
  // would make 1200. Each later frame pushes out the oldest, which leaves 'h', 'i' and 'j' and
  // counts seven drops.
  for (char tag = 'a'; tag < 'k'; ++tag)
    Publish(frame(tag, 300));
  EXPECT_EQ(Drain(budgeted),
            (std::vector<std::string>{frame('h', 300), frame('i', 300), frame('j', 300)}));
  EXPECT_EQ(budgeted->DroppedFrames().value(), 7u);

  // A frame larger than the whole budget still gets through, alone.
  Publish(frame('a', 300));
  // Making room for this frame pushes out the queued 'a', so the running count goes from seven to
  // eight.
  Publish(frame('b', 5000));
  EXPECT_EQ(Drain(budgeted), std::vector<std::string>{frame('b', 5000)});
  EXPECT_EQ(budgeted->DroppedFrames().value(), 8u);

  // Without the option: the default budget, well below 128 frames of several MiB.
  SocketPtr defaulted = Subscriber({""});
  const std::size_t large = 5 * 1024 * 1024;
  for (char tag = 'a'; tag < 'f'; ++tag)
    Publish(frame(tag, large));
  // Whole frames that fit in the default budget. The expectations hold only for a default of at
  // least one 5 MiB frame, as an oversized frame would be kept anyway, and below 30 MiB, as only
  // five frames are published.
  const std::size_t kept = kDefaultRecvQueueBytes / large;
  EXPECT_EQ(Drain(defaulted).size(), kept);
  EXPECT_EQ(defaulted->DroppedFrames().value(), 5u - kept);

  // Zero, a negative number and a value of the wrong type are each refused.
  for (const OptionValue& refused : {OptionValue(std::int64_t{0}), OptionValue(std::int64_t{-1}),
                                     OptionValue(std::string("1"))}) {
    EXPECT_FALSE(budgeted->SetOption(kOptionRecvQueueBytes, refused));
  }
}

TEST_F(PubSubTest, FramesPurgedByAnUnsubscribeNoLongerCountAgainstTheBudget) {
  SocketPtr sub = Subscriber({"a", "b"});
  ASSERT_OK(sub->SetOption(kOptionRecvQueueBytes, std::int64_t{1000}));
  // Three "a" frames take 900 of the 1000 bytes. If the purge left them counted, the three "b"
  // frames would not all fit. The zero at the end also shows that purged frames are not reported
  // as drops.
  for (int i = 0; i < 3; ++i)
    Publish("a" + std::string(299, '.'));
  ASSERT_OK(sub->SetOption(kOptionUnsubscribe, std::string("a")));
  for (int i = 0; i < 3; ++i)
    Publish("b" + std::string(299, '.'));
  EXPECT_EQ(Drain(sub).size(), 3u);
  EXPECT_EQ(sub->DroppedFrames().value(), 0u);
}

TEST_F(PubSubTest, UnsubscribeRefusesUnknownPrefixAndPurgesWhatNoLongerMatches) {
  SocketPtr sub = Subscriber({"a.", "b."});
  Publish("a.1");
  Publish("b.1");
  // The refusal must leave the two real subscriptions alone: "b.1" and "b.2" still arrive below.
  auto refused = sub->SetOption(kOptionUnsubscribe, std::string("c."));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid option value");
  ASSERT_OK(sub->SetOption(kOptionUnsubscribe, std::string("a.")));
  Publish("a.2");
  Publish("b.2");
  EXPECT_EQ(Drain(sub), (std::vector<std::string>{"b.1", "b.2"}));

  // A prefix added twice is held once: one removal ends it.
  ASSERT_OK(sub->SetOption(kOptionSubscribe, std::string("b.")));
  ASSERT_OK(sub->SetOption(kOptionUnsubscribe, std::string("b.")));
  Publish("b.3");
  EXPECT_TRUE(Drain(sub).empty());
  EXPECT_ERROR_IS(sub->SetOption(kOptionUnsubscribe, std::string("b.")), ErrInvalidValue);
}

// Adds a clock that moves only when the test advances it, so waits can be checked exactly and long
// ones cost no real time.
class PubSubTimedTest : public PubSubTest, protected base::testing::SimulatedTime {};

TEST_F(PubSubTimedTest, ReceiveDeadlineAndNoDeadline) {
  SocketPtr sub = Subscriber({""});
  {
    auto started = clock().Now();
    auto advance = AdvanceOnceBlocked(clock(), 20ms);
    auto timed_out = sub->Recv();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().Message(), "receive time out");
    EXPECT_EQ(clock().Now() - started, 20ms);
  }

  // Zero switches the deadline off, so advancing the clock by 1000 hours must not end the receive.
  // The result does not depend on whether the thread is already waiting when "late" is sent:
  // otherwise the frame queues for it.
  ASSERT_OK(sub->SetOption(kOptionRecvDeadline, std::chrono::nanoseconds(0)));
  std::string got;
  std::thread receiver([&] { got = RecvText(sub); });
  Advance(1000h);
  Publish("late");
  receiver.join();
  EXPECT_EQ(got, "late");
}

TEST_F(PubSubTest, ClosedPublisherDeliversNothingMoreAndFreesItsAddress) {
  SocketPtr sub = Subscriber({""});
  Publish("before");
  ASSERT_OK(pub_->Close());
  EXPECT_ERROR_IS(pub_->Send(Message("after")), ErrClosed);
  // What was queued before the close can still be read. Drain also checks that the next receive
  // times out rather than reporting a closed socket.
  EXPECT_EQ(Drain(sub), std::vector<std::string>{"before"});

  SocketPtr successor = NewPubSocket();
  ASSERT_OK(successor->Listen(address_));
  ASSERT_OK(successor->Send(Message("new")));
  EXPECT_TRUE(Drain(sub).empty());  // subscribers do not move to a new publisher
}

TEST_F(PubSubTest, ClosedSubscriberLeavesTheOthersServed) {
  SocketPtr leaving = Subscriber({""});
  SocketPtr staying = Subscriber({""});
  // The pointer stays alive, so it is the close, not destruction, that takes this socket out of
  // service.
  ASSERT_OK(leaving->Close());
  Publish("x");
  EXPECT_EQ(Drain(staying), std::vector<std::string>{"x"});
}

TEST_F(PubSubTest, EachReceiverMayChangeWhatItGot) {
  SocketPtr first = Subscriber({""});
  SocketPtr second = Subscriber({""});
  Publish("shared frame");
  auto mine = first->Recv();
  ASSERT_TRUE(mine);
  // The first receiver takes its text and changes it before the second one reads, so storage
  // shared between them would show up as a changed frame.
  std::string taken = std::move(*mine).Release();
  taken[0] = 'S';
  EXPECT_EQ(RecvText(second), "shared frame");
  EXPECT_EQ(taken, "Shared frame");
}

TEST_F(PubSubTest, ConcurrentPublishersAndSubscribersLoseNothingWhileQueuesHaveRoom) {
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 25;  // 100 frames in all: below the queue length
  std::vector<SocketPtr> subs;
  for (int i = 0; i < 4; ++i)
    subs.push_back(Subscriber({""}));
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([this] {
      for (int i = 0; i < kPerPublisher; ++i)
        Publish("f");
    });
  }
  for (auto& thread : publishers)
    thread.join();
  for (const auto& sub : subs)
    EXPECT_EQ(Drain(sub).size(), kPublishers * kPerPublisher);
}

// Sleeping receivers are woken one from another rather than all by the publisher: every one of
// them must still wake for every round, including a socket with two receivers, where the one
// woken may find the frame taken by the other.
TEST_F(PubSubTest, EverySleepingReceiverWakesForEachRound) {
  constexpr int kSubscribers = 32;
  constexpr int kRounds = 50;
  std::vector<SocketPtr> subs;
  for (int i = 0; i < kSubscribers + 1; ++i) {
    subs.push_back(Subscriber({""}));
    ASSERT_OK(subs.back()->SetOption(kOptionRecvDeadline, std::chrono::nanoseconds(0)));
  }
  base::Mutex mu;
  base::CondVar changed;
  int received = 0;
  std::vector<int> per_socket(subs.size());
  // Runs until a receive fails. These sockets have no deadline, so that happens when the test
  // closes them.
  auto receive = [&](std::size_t index) {
    while (subs[index]->Recv()) {
      base::MutexLock lock(mu);
      ++received;
      ++per_socket[index];
      changed.NotifyAll();
    }
  };
  std::vector<std::thread> receivers;
  for (std::size_t i = 0; i < subs.size(); ++i)
    receivers.emplace_back(receive, i);
  receivers.emplace_back(receive, kSubscribers);  // the second receiver of the last socket

  for (int round = 1; round <= kRounds; ++round) {
    Publish("round " + std::to_string(round));
    // The next round starts only once all 33 sockets have had this round's frame, so no receiver
    // can make up for a missed wake-up with a later frame.
    base::MutexLock lock(mu);
    ASSERT_TRUE(base::testing::WaitBounded(changed, mu, 10s,
                                           [&] { return received == round * (kSubscribers + 1); }))
        << "round " << round << ": " << received - (round - 1) * (kSubscribers + 1)
        << " receivers woke";
  }
  for (const auto& sub : subs)
    ASSERT_OK(sub->Close());
  for (auto& receiver : receivers)
    receiver.join();
  // The last socket also counts 50, not 100: its two receivers share one queue, and each frame
  // goes to one of them. The counts are read without the lock because all receivers have been
  // joined.
  for (int count : per_socket)
    EXPECT_EQ(count, kRounds);
}

TEST_F(PubSubTest, AsynchronousReceiveTakesOneFrameWithoutAThread) {
  SocketPtr sub = Subscriber({"a"});
  Completions done;
  Publish("a1");
  // A queued frame completes the receive at once.
  ASSERT_OK(sub->RecvAsync(done.Callback()));
  EXPECT_EQ(done.results(), (std::vector<std::string>{"a1"}));

  // Otherwise the publisher completes it with the next matching frame; the one after that
  // queues for the next receive.
  ASSERT_OK(sub->RecvAsync(done.Callback()));
  // Only one receive may be pending on a socket; the refused call leaves the first in place.
  EXPECT_ERROR_IS(sub->RecvAsync(done.Callback()), ErrState);
  // Matches no prefix, so the pending receive stays pending.
  Publish("b1");
  EXPECT_EQ(done.results().size(), 1u);
  Publish("a2");
  Publish("a3");
  EXPECT_EQ(done.results(), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(RecvText(sub), "a3");

  // Closing completes a pending receive; a closed socket takes none.
  ASSERT_OK(sub->RecvAsync(done.Callback()));
  ASSERT_OK(sub->Close());
  EXPECT_EQ(done.results(), (std::vector<std::string>{"a1", "a2", "<object closed>"}));
  EXPECT_ERROR_IS(sub->RecvAsync(done.Callback()), ErrClosed);
  EXPECT_ERROR_IS(pub_->RecvAsync(done.Callback()), ErrNotSupported);
}

TEST_F(PubSubTest, AsynchronousReceiveMayStartTheNextFromItsCallback) {
  SocketPtr sub = Subscriber({""});
  std::vector<std::string> got;
  // A named std::function, because the callback has to pass itself on. The first receive takes
  // "1", and the nested ones take "2" and then wait for "3".
  std::function<void(base::Result<Message>)> next = [&](base::Result<Message> frame) {
    // The error from a close ends the chain here instead of starting another receive.
    if (!frame) return;
    got.push_back(frame->ToString());
    ASSERT_OK(sub->RecvAsync(next));
  };
  for (const char* frame : {"1", "2"})
    Publish(frame);
  ASSERT_OK(sub->RecvAsync(next));
  Publish("3");
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
  // Completes the last pending receive while the locals its callback refers to still exist; they
  // are destroyed before the socket.
  ASSERT_OK(sub->Close());
}

// The callback runs once the publisher holds no lock: it may attach to the very publisher whose
// send completed it, or close it.
TEST_F(PubSubTest, AsynchronousReceiveCallbackMayUseThePublisher) {
  SocketPtr sub = Subscriber({""});
  SocketPtr late = NewSubSocket();
  std::vector<std::string> got;
  ASSERT_OK(sub->RecvAsync([&](base::Result<Message> frame) {
    ASSERT_TRUE(frame);
    got.push_back(frame->ToString());
    ASSERT_OK(late->SetOption(kOptionSubscribe, std::string()));
    ASSERT_OK(late->Dial(address_));
    ASSERT_OK(pub_->Close());
  }));
  // The callback closes the publisher in the middle of this send, yet the send must still report
  // success.
  Publish("1");
  EXPECT_EQ(got, (std::vector<std::string>{"1"}));
  EXPECT_ERROR_IS(pub_->Send(Message(std::string("2"))), ErrClosed);
  ASSERT_OK(late->Close());
  ASSERT_OK(sub->Close());
}

}  // namespace
}  // namespace belmoric::bus::socket
