#include "internal/streamutil/wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/one_shot.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/socket/options.h"
#include "internal/bus/socket/test_util.h"
#include "internal/core/exchanges.h"
#include "internal/streamutil/registry.h"
#include "internal/streamutil/streamutil_test_support.h"

namespace belmoric::streamutil {
namespace {

using namespace std::chrono_literals;
using module::testing::LogCapture;
using module::testing::NextFrame;
using module::testing::NothingQueued;
using testing::FakeController;
using testing::FreshAddress;

constexpr char kWrapperStream[] = "9d1c7f9e-2f6b-4a43-9b1e-5d9a7c3e8f10";
constexpr char kParticipant[] = "alpha.a1b2c3d4";

const base::Context kNoCallContext = base::Context::Background();

// True when nothing waits on the pair socket `pair` at this moment; never waits, so it also holds
// on a simulated clock.
bool NothingQueuedOnPair(bus::socket::Socket& pair) {
  auto message = pair.RecvUntil(base::Monotonic().Now(), {});
  return !message && base::Is(message.error(), bus::socket::ErrRecvTimeout);
}

class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = module::testing::NewTestBus();
    ASSERT_TRUE(bus_);
    controller_ = std::make_unique<FakeController>(*bus_);
  }

  // A handle listening on a fresh address, with a raw pair socket dialed to it as the peer.
  StreamHandle Open(HandleOptions options = {}, std::string stream_id = kWrapperStream) {
    const std::string address = FreshAddress();
    auto socket = bus::socket::NewPairSocket();
    EXPECT_TRUE(socket->Listen(address));
    auto handle = NewWrappedStreamSocket(socket, std::move(stream_id), "listen", kParticipant,
                                         logging::Default(), bus_, options);
    EXPECT_TRUE(handle) << handle.error().Message();
    peer_ = bus::socket::NewPairSocket();
    EXPECT_TRUE(peer_->Dial(address));
    peers_.push_back(peer_);
    return handle ? *handle : nullptr;
  }

  bus::socket::SocketPtr Subscribe(const std::string& prefix) {
    auto socket = bus_->Subscribe(std::string(kEventExchange), {prefix});
    EXPECT_TRUE(socket);
    return socket ? *socket : nullptr;
  }

  void PublishDeleted(const std::string& topic) {
    PublishDeletedAs(topic, std::string(core::kStreamsControllerName));
  }
  void PublishDeletedAs(const std::string& topic, const std::string& source) {
    ASSERT_TRUE(bus_->Publish(std::string(kEventExchange), topic, source, {},
                              R"({"reason":"requested_by_x","stream_id":"s"})"));
  }

  LogCapture logs_;
  std::shared_ptr<core::MessageBus> bus_;
  std::unique_ptr<FakeController> controller_;
  // The peer of the handle opened last; every peer stays connected until the test ends.
  bus::socket::SocketPtr peer_;
  std::vector<bus::socket::SocketPtr> peers_;
};

TEST_F(WrapperTest, RefusesMissingPiecesAndBadIdentities) {
  struct Case {
    bool socket;
    bool bus;
    bool logger;
    std::string stream_id;
    std::string role;
    std::string participant;
    std::string error;
  };
  const Case cases[] = {
      {false, true, true, kWrapperStream, "dial", kParticipant,
       "socket, bus, and logger cannot be nil"},
      {true, false, true, kWrapperStream, "dial", kParticipant,
       "socket, bus, and logger cannot be nil"},
      {true, true, false, kWrapperStream, "dial", kParticipant,
       "socket, bus, and logger cannot be nil"},
      {true, true, true, "", "dial", kParticipant,
       "invalid streamID (''), role ('dial'), or participantID ('alpha.a1b2c3d4')"},
      {true, true, true, "s", "Listen", kParticipant,
       "invalid streamID ('s'), role ('Listen'), or participantID ('alpha.a1b2c3d4')"},
      {true, true, true, "s", "listen", "",
       "invalid streamID ('s'), role ('listen'), or "
       "participantID ('')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto handle = NewWrappedStreamSocket(
        c.socket ? bus::socket::NewPairSocket() : nullptr, c.stream_id, c.role, c.participant,
        c.logger ? logging::Default() : logging::Logger(nullptr), c.bus ? bus_ : nullptr);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().Message(), c.error);
  }
}

class WrapperTimingTest : public WrapperTest, protected base::testing::SimulatedTime {
 protected:
  // Nothing has been published on `socket` by now.
};

TEST_F(WrapperTimingTest, PingsAtOnceThenEveryInterval) {
  const struct {
    std::optional<std::chrono::nanoseconds> configured;
    std::chrono::nanoseconds interval;
  } cases[] = {{60ms, 60ms}, {std::nullopt, 15s}, {0ns, 15s}, {-5s, 15s}};
  std::size_t handles = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.count());
    ++handles;
    auto pings = Subscribe("ping.");
    HandleOptions options;
    options.ping_interval = c.configured;
    auto handle = Open(options);
    auto first = NextFrame(*pings);
    ASSERT_TRUE(first) << "no ping at once";
    EXPECT_EQ(first->topic, std::string("ping.listen.") + kWrapperStream);
    EXPECT_EQ(first->envelope.source(), kParticipant);
    ASSERT_EQ(first->envelope.metadata().size(), 1u);
    EXPECT_EQ(first->envelope.metadata().at("participant_id"), kParticipant);
    EXPECT_TRUE(first->envelope.payload().empty());

    for (int tick = 0; tick < 2; ++tick) {
      ASSERT_TRUE(clock().WaitForPending(1));
      Advance(c.interval - 1ns);
      EXPECT_TRUE(NothingQueued(*pings)) << "pinged before the interval was over";
      Advance(1ns);
      EXPECT_TRUE(NextFrame(*pings)) << "no ping after the interval";
    }

    ASSERT_TRUE(handle->Close());
    ASSERT_TRUE(logs_.WaitForCount("pinger stopped", handles));
    Advance(c.interval);
    EXPECT_TRUE(NothingQueued(*pings)) << "still pinging after Close";
  }
}

TEST_F(WrapperTest, CarriesMessagesBothWaysWithDeadlines) {
  auto handle = Open();
  ASSERT_TRUE(handle->Send(kNoCallContext, std::string("to peer"), 0ns));
  auto at_peer = peer_->Recv();
  ASSERT_TRUE(at_peer);
  EXPECT_EQ(at_peer->view(), "to peer");
  ASSERT_TRUE(peer_->Send(std::string("to handle")));
  auto at_handle = handle->Receive(kNoCallContext, 0ns);
  ASSERT_TRUE(at_handle);
  EXPECT_EQ(at_handle->view(), "to handle");

  auto timed_out = handle->Receive(kNoCallContext, 30ms);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(base::Is(timed_out.error(), bus::socket::ErrRecvTimeout));

  // The peer's queue holds 128 messages; the next one waits for room.
  for (int i = 0; i < 128; ++i)
    ASSERT_TRUE(handle->Send(kNoCallContext, std::string("x"), 0ns));
  auto full = handle->Send(kNoCallContext, std::string("y"), 30ms);
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), bus::socket::ErrSendTimeout));
}

TEST_F(WrapperTimingTest, EndedContextReturnsItsErrorAndLosesNothing) {
  auto handle = Open();
  for (int i = 0; i < 128; ++i)
    ASSERT_TRUE(handle->Send(kNoCallContext, std::string("x"), 0ns));

  // A send waiting for room in the peer's queue ends when its context does, wherever it waits.
  auto [send_ctx, cancel_send] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<>> sent;
  std::thread sender([&, ctx = send_ctx] { sent = handle->Send(ctx, std::string("late"), 0ns); });
  cancel_send();
  sender.join();
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent);
  EXPECT_TRUE(base::Is(sent->error(), base::ErrCanceled));
  // The message the caller gave up on does not go out later.
  for (int i = 0; i < 128; ++i)
    ASSERT_TRUE(peer_->Recv());
  EXPECT_TRUE(NothingQueuedOnPair(*peer_));

  // A receive whose context runs out: woken by the context's deadline, not by a timer of its own.
  auto [recv_ctx, cancel_recv] = base::WithTimeout(base::Context::Background(), 50ms);
  std::optional<base::Result<bus::socket::Message>> received_slot;
  std::thread receiver([&, ctx = recv_ctx] { received_slot = handle->Receive(ctx, 0ns); });
  Advance(50ms);
  receiver.join();
  cancel_recv();
  ASSERT_TRUE(received_slot);
  auto& received = *received_slot;
  ASSERT_FALSE(received);
  EXPECT_TRUE(base::Is(received.error(), base::ErrDeadlineExceeded));
  // Nothing was taken on the caller's behalf after it gave up.
  ASSERT_TRUE(peer_->Send(std::string("after")));
  auto next = handle->Receive(kNoCallContext, 0ns);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->view(), "after");
}

// On the simulated clock, which nobody advances: a send that had to wait would never return.
TEST_F(WrapperTimingTest, TrySendGoesAtOnceOrNotAtAll) {
  auto handle = Open();
  for (int i = 0; i < 127; ++i)
    ASSERT_TRUE(handle->Send(kNoCallContext, std::string("x"), 0ns));
  ASSERT_TRUE(handle->TrySend(kNoCallContext, std::string("last with room")));

  auto full = handle->TrySend(kNoCallContext, std::string("no room"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), bus::socket::ErrSendTimeout));
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = handle->TrySend(ended, std::string("cancelled"));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));

  // Neither refused message went out, then or later.
  for (int i = 0; i < 127; ++i)
    ASSERT_TRUE(peer_->Recv());
  auto last = peer_->Recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->view(), "last with room");
  EXPECT_TRUE(NothingQueuedOnPair(*peer_));
}

TEST_F(WrapperTest, CloseRunsOnceAndWakesAPendingReceive) {
  auto handle = Open();
  ASSERT_TRUE(RegisterStreamHandle(kWrapperStream, kParticipant, handle));
  ASSERT_EQ(FindStreamHandle(kWrapperStream, kParticipant), handle);

  base::OneShot<base::Result<bus::socket::Message>> received;
  std::thread receiver([&] { received.TryPut(handle->Receive(kNoCallContext, 0ns)); });
  std::thread closer([&] { EXPECT_TRUE(handle->Close()); });
  EXPECT_TRUE(handle->Close());
  closer.join();
  auto pending = received.WaitFor(2s);
  receiver.join();
  ASSERT_TRUE(pending);
  ASSERT_FALSE(*pending);
  EXPECT_TRUE(base::Is(pending->error(), bus::socket::ErrClosed));

  auto deletes = controller_->Calls("delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].source, kParticipant);
  EXPECT_EQ(deletes[0].metadata, (core::Metadata{{"stream_id", kWrapperStream}}));
  EXPECT_EQ(FindStreamHandle(kWrapperStream, kParticipant), nullptr);
  EXPECT_TRUE(base::Is(handle->Send(kNoCallContext, std::string("x"), 0ns).error(),
                       bus::socket::ErrClosed));
}

// What an asynchronous receive of the handle completed with, once.
class AsyncReceipt {
 public:
  bus::socket::RecvCallback Callback() {
    return [this](base::Result<bus::socket::Message> got) {
      EXPECT_TRUE(slot_.TryPut(got ? got->ToString() : "<" + got.error().Message() + ">"))
          << "completed twice";
    };
  }
  // Completed within the call that armed it.
  std::optional<std::string> Now() { return slot_.TryTake(); }
  std::optional<std::string> Wait() { return slot_.WaitFor(5s); }

 private:
  base::OneShot<std::string> slot_;
};

std::string ErrorText(const base::Error& error) {
  return "<" + error.Message() + ">";
}

// A receive armed on an empty queue is completed by the peer's send, on the peer's thread; one
// that finds a message takes it at once. An ending context or a deletion ends the wait without
// taking anything, and the receive that follows tells the rest as it always does.
TEST_F(WrapperTest, AsyncReceiveTakesAMessageOrStepsAsideForReceive) {
  auto handle = Open();
  AsyncReceipt queued;
  ASSERT_TRUE(peer_->Send(std::string("queued")));
  handle->ReceiveAsync(kNoCallContext, queued.Callback());
  EXPECT_EQ(queued.Now(), "queued");

  AsyncReceipt later;
  handle->ReceiveAsync(kNoCallContext, later.Callback());
  EXPECT_EQ(later.Now(), std::nullopt);
  std::thread sender([&] { ASSERT_TRUE(peer_->Send(std::string("later"))); });
  EXPECT_EQ(later.Wait(), "later");
  sender.join();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  AsyncReceipt cancelled;
  handle->ReceiveAsync(ctx, cancelled.Callback());
  cancel();
  EXPECT_EQ(cancelled.Now(), ErrorText(bus::socket::ErrInterrupted));
  AsyncReceipt ended;
  handle->ReceiveAsync(ctx, ended.Callback());
  EXPECT_EQ(ended.Now(), ErrorText(base::ErrCanceled));
  ASSERT_TRUE(peer_->Send(std::string("after the cancel")));
  auto next = handle->Receive(kNoCallContext, 0ns);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->view(), "after the cancel");

  ASSERT_TRUE(logs_.WaitForCount("subscribed to delete events", 1));
  AsyncReceipt deleted;
  handle->ReceiveAsync(kNoCallContext, deleted.Callback());
  PublishDeleted(std::string("deleted.") + kWrapperStream);
  EXPECT_EQ(deleted.Wait(), ErrorText(bus::socket::ErrInterrupted));
  AsyncReceipt after_deletion;
  handle->ReceiveAsync(kNoCallContext, after_deletion.Callback());
  EXPECT_EQ(after_deletion.Now(), ErrorText(bus::socket::ErrInterrupted));
  auto drained = handle->Receive(kNoCallContext, 0ns);
  ASSERT_FALSE(drained);
  EXPECT_TRUE(base::Is(drained.error(), bus::socket::ErrClosed));
  AsyncReceipt drained_async;
  handle->ReceiveAsync(kNoCallContext, drained_async.Callback());
  EXPECT_EQ(drained_async.Now(), ErrorText(bus::socket::ErrClosed));
}

// Close completes a pending receive with ErrClosed exactly once, also when the context ends
// afterwards; the handle's last owner may go while the receive is pending.
TEST_F(WrapperTest, AsyncReceiveEndsOnceWhenTheHandleCloses) {
  auto handle = Open();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  AsyncReceipt closed;
  handle->ReceiveAsync(ctx, closed.Callback());
  std::thread closer([&] { EXPECT_TRUE(handle->Close()); });
  EXPECT_EQ(closed.Wait(), ErrorText(bus::socket::ErrClosed));
  closer.join();
  cancel();
  EXPECT_EQ(closed.Now(), std::nullopt);

  auto dropped = Open();
  AsyncReceipt on_drop;
  dropped->ReceiveAsync(kNoCallContext, on_drop.Callback());
  dropped.reset();
  EXPECT_EQ(on_drop.Now(), ErrorText(bus::socket::ErrClosed));
}

// The peer's last messages are still in the handle's queue when the stream is deleted; they are
// delivered before the end is reported.
TEST_F(WrapperTest, DeletionDeliversTheQueuedTailFirst) {
  auto pings = Subscribe("ping.");
  auto handle = Open();
  ASSERT_TRUE(NextFrame(*pings));
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(peer_->Send(std::to_string(i)));
  ASSERT_TRUE(logs_.WaitForCount("subscribed to delete events", 1));
  // A prefix match: anything that begins with the stream's deleted topic ends it.
  PublishDeleted(std::string("deleted.") + kWrapperStream + "-later");
  ASSERT_TRUE(logs_.WaitFor("received stream deletion event, closing wrapper"));

  for (int i = 0; i < 100; ++i) {
    auto message = handle->Receive(kNoCallContext, 0ns);
    ASSERT_TRUE(message) << "message " << i << ": " << message.error().Message();
    EXPECT_EQ(message->view(), std::to_string(i));
  }
  auto end = handle->Receive(kNoCallContext, 0ns);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), bus::socket::ErrClosed));
  EXPECT_TRUE(controller_->Calls("delete").empty()) << "closed before its owner was done";
  EXPECT_FALSE(NextFrame(*pings, 100ms)) << "pinging a deleted stream";

  ASSERT_TRUE(handle->Close());
  EXPECT_EQ(controller_->Calls("delete").size(), 1u);
}

TEST_F(WrapperTimingTest, DeletedStreamClosesAtTheDrainTimeoutWithoutItsOwner) {
  HandleOptions options;
  options.drain_timeout = 5s;
  auto handle = Open(options);
  ASSERT_TRUE(RegisterStreamHandle(kWrapperStream, kParticipant, handle));
  ASSERT_TRUE(peer_->Send(std::string("never read")));
  ASSERT_TRUE(logs_.WaitForCount("subscribed to delete events", 1));
  PublishDeleted(std::string("deleted.") + kWrapperStream);
  ASSERT_TRUE(logs_.WaitFor("received stream deletion event, closing wrapper"));
  // The deletion stopped the pinger; what remains armed is the drain's wait.
  ASSERT_TRUE(logs_.WaitFor("pinger stopped"));
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(5s - 1ns);
  EXPECT_TRUE(controller_->Calls("delete").empty()) << "closed before the drain timeout";
  EXPECT_EQ(FindStreamHandle(kWrapperStream, kParticipant), handle);
  Advance(1ns);
  ASSERT_TRUE(controller_->WaitForCalls("delete", 1));
  ASSERT_TRUE(logs_.WaitForCount("unregistered stream handle", 1));
  EXPECT_EQ(FindStreamHandle(kWrapperStream, kParticipant), nullptr);
  EXPECT_TRUE(base::Is(handle->Receive(kNoCallContext, 0ns).error(), bus::socket::ErrClosed));
}

TEST_F(WrapperTest, AnotherStreamsDeletionIsNotThisOnes) {
  auto handle = Open({}, "first-stream");
  auto other = Open({}, "other-stream");
  ASSERT_TRUE(logs_.WaitForCount("subscribed to delete events", 2));
  PublishDeleted("deleted.first-stream");
  // Then a frame that the other handle takes without ending. Frames reach a subscriber in order:
  // once the other handle has seen this one, it would have seen the deletion before it.
  PublishDeletedAs("deleted.other-stream", "beta.e5f6g7h8");
  ASSERT_TRUE(
      logs_.WaitFor("stream deletion event ignored: not published by the streams controller"));
  ASSERT_TRUE(logs_.WaitFor("received stream deletion event, closing wrapper"));
  auto taken = logs_.Records("received stream deletion event, closing wrapper");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(LogCapture::Attr(taken[0], "stream_id"), "first-stream");
}

// Anybody may publish on the event exchange. A deletion that the controller did not announce,
// such as one a second plugin publishes (the bus stamps that plugin's identity as the source),
// leaves the stream alone.
TEST_F(WrapperTest, ADeletionPublishedByAnotherPartyDoesNotEndTheStream) {
  auto handle = Open();
  ASSERT_TRUE(RegisterStreamHandle(kWrapperStream, kParticipant, handle));
  ASSERT_TRUE(logs_.WaitForCount("subscribed to delete events", 1));
  for (const char* forger : {"beta.e5f6g7h8", "", "agent-core:streams-controller.x"}) {
    PublishDeletedAs(std::string("deleted.") + kWrapperStream, forger);
  }
  ASSERT_TRUE(logs_.WaitForCount(
      "stream deletion event ignored: not published by the streams controller", 3));

  EXPECT_EQ(FindStreamHandle(kWrapperStream, kParticipant), handle);
  EXPECT_TRUE(controller_->Calls("delete").empty());
  ASSERT_TRUE(handle->Send(kNoCallContext, std::string("still open"), 0ns));
  EXPECT_EQ(bus::socket::testing::RecvText(peer_), "still open");
  EXPECT_FALSE(logs_.Has("received stream deletion event, closing wrapper"));

  PublishDeleted(std::string("deleted.") + kWrapperStream);
  ASSERT_TRUE(logs_.WaitFor("received stream deletion event, closing wrapper"));
}

TEST_F(WrapperTest, DeletionSubscriptionIsRetriedUntilClose) {
  // The event exchange taken by another pattern: subscriptions and pings fail.
  ASSERT_TRUE(bus_->Serve(std::string(kEventExchange), nullptr));
  HandleOptions options;
  options.ping_interval = 40ms;
  auto handle = Open(options);
  ASSERT_TRUE(logs_.WaitForCount("stream deletion listener unavailable", 3));
  EXPECT_TRUE(logs_.WaitForCount("stream ping publish failed", 1));
  // An attempt under way when Close came may still report its failure; the listener says when
  // it has given up.
  ASSERT_TRUE(handle->Close());
  ASSERT_TRUE(logs_.WaitForCount("delete event listener stopped", 1));
}

TEST_F(WrapperTest, RegistryReplacesEntriesWithoutClosingTheEarlierHandle) {
  auto first = Open();
  auto second = Open();
  ASSERT_TRUE(RegisterStreamHandle(kWrapperStream, kParticipant, first));
  ASSERT_TRUE(RegisterStreamHandle(kWrapperStream, kParticipant, second));
  EXPECT_EQ(logs_.Records("stream handle registry entry replaced").size(), 1u);
  EXPECT_EQ(FindStreamHandle(kWrapperStream, kParticipant), second);
  EXPECT_TRUE(first->Send(kNoCallContext, std::string("still open"), 0ns));

  // Entries are keyed by stream and participant, not by handle.
  ASSERT_TRUE(first->Close());
  EXPECT_EQ(FindStreamHandle(kWrapperStream, kParticipant), nullptr);
  EXPECT_TRUE(second->Send(kNoCallContext, std::string("still open"), 0ns));

  const char* refusal =
      "cannot register handle with empty stream ID, participant ID, or nil handle";
  EXPECT_EQ(RegisterStreamHandle("", kParticipant, second).error().Message(), refusal);
  EXPECT_EQ(RegisterStreamHandle(kWrapperStream, "", second).error().Message(), refusal);
  EXPECT_EQ(RegisterStreamHandle(kWrapperStream, kParticipant, nullptr).error().Message(), refusal);
}

TEST_F(WrapperTest, DroppedHandleLeavesTheRegistryAndTheStream) {
  auto handle = Open();
  ASSERT_TRUE(RegisterStreamHandle(kWrapperStream, kParticipant, handle));
  handle.reset();
  EXPECT_EQ(FindStreamHandle(kWrapperStream, kParticipant), nullptr);
  EXPECT_EQ(controller_->Calls("delete").size(), 1u);
}

}  // namespace
}  // namespace belmoric::streamutil
