/*
 * Checks the guarded receives and the receive loop built on them, against scripted sockets and
 * real pair sockets. Blocking calls run on a thread of their own while the test thread moves a
 * simulated clock, so pauses are measured to the millisecond without real waiting. Each timed test
 * first waits until a timer is pending, then advances, then joins before it reads the outcome. Log
 * records go to a recording handler installed for the length of a test, and the loop's handlers
 * collect frames and errors under a mutex shared by both threads.
 */
#include "internal/bus/saferecv/saferecv.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/bus/saferecv/receive_loop.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/socket/test_util.h"
#include "internal/logging/logger.h"
#include "internal/logging/test_support.h"

namespace belmoric::bus::saferecv {
namespace {

using namespace std::chrono_literals;

// A socket whose receive does what the test says: throw, or return a fixed outcome.
class ScriptedSocket final : public socket::Socket {
 public:
  explicit ScriptedSocket(std::function<base::Result<socket::Message>()> recv)
      : recv_(std::move(recv)) {}
  base::Result<> Listen(std::string_view) override { return {}; }
  base::Result<> Dial(std::string_view) override { return {}; }
  base::Result<> Send(socket::Message) override { return {}; }
  base::Result<socket::Message> Recv() override { return recv_(); }
  base::Result<> SetOption(std::string_view, const socket::OptionValue&) override { return {}; }
  base::Result<socket::SocketContextPtr> OpenContext() override {
    return base::Fail(socket::ErrNotSupported);
  }
  base::Result<> Close() override { return {}; }

 private:
  std::function<base::Result<socket::Message>()> recv_;
};

class ScriptedContext final : public socket::SocketContext {
 public:
  base::Result<socket::Message> Recv() override { throw std::runtime_error("context fault"); }
  base::Result<> Send(socket::Message) override { return {}; }
  base::Result<> Close() override { return {}; }
};

// The logger is process-wide, so the fixture swaps it per test. previous_ is initialized during
// construction, before SetUp installs the recording logger, and therefore holds the one that
// TearDown must put back.
class SafeRecvTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  void SetUp() override { logging::SetDefault(logging::Logger(records_)); }
  void TearDown() override { logging::SetDefault(previous_); }

  logging::Logger previous_ = logging::Default();
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
};

TEST_F(SafeRecvTest, PassesOutcomesThroughUnchanged) {
  ScriptedSocket ok([] { return socket::Message("frame"); });
  EXPECT_EQ(Recv(ok)->ToString(), "frame");
  // An error that is returned, not thrown, must bypass the guard's catch: same error value, no log
  // record and no pause. The call runs on the test thread, where nobody advances the clock, so a
  // pause here would hang the test.
  ScriptedSocket closed(
      []() -> base::Result<socket::Message> { return base::Fail(socket::ErrClosed); });
  auto result = Recv(closed);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().SameAs(socket::ErrClosed));
  EXPECT_TRUE(records_->Records().empty());
}

TEST_F(SafeRecvTest, ThrowingReceiveBecomesErrRecvPanicAfterAPause) {
  ScriptedSocket faulty(
      []() -> base::Result<socket::Message> { throw std::logic_error("queue corrupted"); });
  base::Result<socket::Message> result;
  std::atomic<bool> returned{false};
  std::thread receiver([&] {
    result = Recv(faulty);
    returned = true;
  });
  // Waits until the receiver has started its pause. Advancing earlier would move the clock before
  // there is a timer to expire, and the receiver could then wait for good.
  ASSERT_TRUE(clock().WaitForPending(1));
  // 999 ms leaves the one-second pause a millisecond short; the next step of 1 ms completes it
  // exactly.
  Advance(999ms);
  EXPECT_FALSE(returned) << "the pause after a fault ended early";
  Advance(1ms);
  // The join also makes it sound to read result, which is a plain variable written by the other
  // thread.
  receiver.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), ErrRecvPanic));
  EXPECT_EQ(result.error().Message(), "socket: recv panic recovered: queue corrupted");

  auto records = records_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::kLevelError);
  EXPECT_EQ(records[0].message, "communication handler recovered from error");
  ASSERT_EQ(records[0].attrs.size(), 2u);
  EXPECT_EQ(records[0].attrs[0].key, "panic");
  EXPECT_EQ(*records[0].attrs[0].value.As<std::string>(), "queue corrupted");
  EXPECT_EQ(records[0].attrs[1].key, "stack");
  // The pointer refers into the local copy of the records, so that copy has to outlive the checks
  // below.
  const std::string* stack = records[0].attrs[1].value.As<std::string>();
  ASSERT_NE(stack, nullptr);
  EXPECT_FALSE(stack->empty());
  EXPECT_LE(stack->size(), 4096u);
}

TEST_F(SafeRecvTest, ContextReceiveIsGuardedToo) {
  ScriptedContext faulty;
  base::Result<socket::Message> result;
  std::thread receiver([&] { result = RecvContext(faulty); });
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(1s);
  receiver.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), ErrRecvPanic));
  EXPECT_TRUE(result.error().Message().ends_with("context fault"));
}

// A listening and a dialed pair socket: what the loop receives on, and how a test feeds it.
struct Pair {
  // Both sockets exist by the time this body runs, although they are declared below it, because
  // member initializers run first. Listening comes before dialing since a dial to an unbound
  // address is refused.
  Pair() {
    const std::string address = socket::testing::UniqueAddress();
    EXPECT_TRUE(receiver->Listen(address));
    EXPECT_TRUE(sender->Dial(address));
  }
  socket::SocketPtr receiver = socket::NewPairSocket();
  socket::SocketPtr sender = socket::NewPairSocket();
};

class ReceiveLoopTest : public SafeRecvTest {
 protected:
  // Records every frame and error; ends after `frames_wanted` frames.
  ReceiveHandlers Recording(std::size_t frames_wanted, Next after_error = Next::kReceive) {
    return {.on_frame =
                [this, frames_wanted](const socket::Message& frame) {
                  base::MutexLock lock(mu_);
                  frames_.push_back(frame.ToString());
                  // Compares the total collected by the fixture, not a count per loop. With
                  // frames_wanted at 3, the third frame makes the sizes equal and ends the loop; a
                  // test that runs several loops has to allow for frames left from earlier ones.
                  return frames_.size() == frames_wanted ? Next::kEnd : Next::kReceive;
                },
            .on_error =
                [this, after_error](const base::Error& error) {
                  base::MutexLock lock(mu_);
                  errors_.push_back(error.Message());
                  return after_error;
                },
            .error_pause = 100ms};
  }
  std::vector<std::string> Frames() {
    base::MutexLock lock(mu_);
    return frames_;
  }
  std::vector<std::string> Errors() {
    base::MutexLock lock(mu_);
    return errors_;
  }

  base::Mutex mu_;
  std::vector<std::string> frames_;
  std::vector<std::string> errors_;
};

TEST_F(ReceiveLoopTest, HandsOverFramesInOrderUntilTheHandlerEnds) {
  Pair pair;
  for (const char* text : {"one", "two", "three", "four"})
    ASSERT_TRUE(pair.sender->Send(std::string(text)));
  base::Signal stop;
  // All four frames are queued beforehand, so the loop can run on the test thread: it takes three
  // and ends without having to block.
  EXPECT_EQ(ReceiveLoop(*pair.receiver, {&stop}, Recording(3)), LoopEnd::kHandlerEnded);
  EXPECT_EQ(Frames(), (std::vector<std::string>{"one", "two", "three"}));
  // The loop leaves the socket open, and what it did not take is still queued.
  EXPECT_EQ(socket::testing::RecvText(pair.receiver), "four");
}

TEST_F(ReceiveLoopTest, AnyStopSignalEndsABlockedReceiveAndClosesTheSocket) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    Pair pair;
    base::Signal first;
    base::Signal second;
    std::optional<LoopEnd> end;
    // Nine frames are never reached: each of the two passes sends one, and frames_ carries over
    // between them, so only a stop signal can end this loop.
    std::thread loop([&] { end = ReceiveLoop(*pair.receiver, {&first, &second}, Recording(9)); });
    // Whether this frame is handed over before the stop is a matter of timing, so the test makes
    // no claim about Frames().
    ASSERT_TRUE(pair.sender->Send(std::string("before")));
    (which == 0 ? first : second).Close();
    loop.join();
    EXPECT_EQ(end, LoopEnd::kStopped);
    // Receiving again shows that the loop closed the socket on its way out; on an open, empty
    // socket this call would block.
    EXPECT_TRUE(base::Is(pair.receiver->Recv().error(), socket::ErrClosed));
    // A stop is an ordinary end and must not reach on_error.
    EXPECT_TRUE(Errors().empty());
  }
}

TEST_F(ReceiveLoopTest, AStopClosedBeforehandEndsTheLoopAtOnce) {
  Pair pair;
  ASSERT_TRUE(pair.sender->Send(std::string("queued")));
  base::Signal stop;
  stop.Close();
  // A frame is waiting and one frame would satisfy the handler, so receiving before looking at the
  // stop would give kHandlerEnded and a recorded frame instead.
  EXPECT_EQ(ReceiveLoop(*pair.receiver, {&stop}, Recording(1)), LoopEnd::kStopped);
  EXPECT_TRUE(Frames().empty());
}

TEST_F(ReceiveLoopTest, ASocketClosedByItsOwnerEndsTheLoop) {
  Pair pair;
  base::Signal stop;
  std::optional<LoopEnd> end;
  std::thread loop([&] { end = ReceiveLoop(*pair.receiver, {&stop}, Recording(9)); });
  ASSERT_TRUE(pair.sender->Send(std::string("one")));
  // Closing from the test thread has to wake a receive that may be blocked in the loop's thread.
  // The result is kClosed, which lets a caller tell this from its own stop.
  ASSERT_TRUE(pair.receiver->Close());
  loop.join();
  EXPECT_EQ(end, LoopEnd::kClosed);
  EXPECT_FALSE(stop.IsClosed());
}

// Replays outcomes in order, then reports the socket closed.
class ReplaySocket final : public socket::Socket {
 public:
  explicit ReplaySocket(std::deque<base::Result<socket::Message>> outcomes)
      : outcomes_(std::move(outcomes)) {}
  base::Result<> Listen(std::string_view) override { return {}; }
  base::Result<> Dial(std::string_view) override { return {}; }
  base::Result<> Send(socket::Message) override { return {}; }
  base::Result<socket::Message> Recv() override {
    base::MutexLock lock(mu_);
    // Running out counts as closed so that a loop which reads further than its test expects ends
    // instead of blocking.
    if (outcomes_.empty()) return base::Fail(socket::ErrClosed);
    auto next = std::move(outcomes_.front());
    outcomes_.pop_front();
    return next;
  }
  base::Result<> SetOption(std::string_view, const socket::OptionValue&) override { return {}; }
  base::Result<socket::SocketContextPtr> OpenContext() override {
    return base::Fail(socket::ErrNotSupported);
  }
  base::Result<> Close() override { return {}; }

 private:
  base::Mutex mu_;
  std::deque<base::Result<socket::Message>> outcomes_;
};

TEST_F(ReceiveLoopTest, ReceivesPastTimeOutsAndPausesAfterOtherErrors) {
  // Traced through the loop: the time-out is passed over without a call to on_error, "a" is
  // recorded, ErrState is reported and starts the 100 ms pause, and "b" is the second frame, which
  // ends the loop.
  ReplaySocket socket({base::Fail(socket::ErrRecvTimeout), socket::Message("a"),
                       base::Fail(socket::ErrState), socket::Message("b")});
  base::Signal stop;
  std::optional<LoopEnd> end;
  std::thread loop([&] { end = ReceiveLoop(socket, {&stop}, Recording(2)); });
  // The first pending timer belongs to the pause after ErrState. Had the time-out started one too,
  // "a" would not have been recorded yet.
  ASSERT_TRUE(clock().WaitForPending(1));
  EXPECT_EQ(Frames(), std::vector<std::string>{"a"});
  EXPECT_EQ(Errors(), std::vector<std::string>{"incorrect state"});
  Advance(99ms);
  EXPECT_EQ(Frames().size(), 1u) << "received again before the pause was over";
  Advance(1ms);
  loop.join();
  EXPECT_EQ(end, LoopEnd::kHandlerEnded);
  EXPECT_EQ(Frames(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ReceiveLoopTest, AStopDuringThePauseEndsTheLoop) {
  ReplaySocket socket({base::Fail(socket::ErrState), socket::Message("never")});
  base::Signal stop;
  std::optional<LoopEnd> end;
  std::thread loop([&] { end = ReceiveLoop(socket, {&stop}, Recording(1)); });
  // The clock is not advanced in this test, so the pause cannot run out and only the stop can end
  // it. Receiving once more would deliver "never" and end with kHandlerEnded.
  ASSERT_TRUE(clock().WaitForPending(1));
  stop.Close();
  loop.join();
  EXPECT_EQ(end, LoopEnd::kStopped);
  EXPECT_TRUE(Frames().empty());
}

TEST_F(ReceiveLoopTest, AFaultInsideTheFacilityReachesTheErrorHandler) {
  ScriptedSocket faulty(
      []() -> base::Result<socket::Message> { throw std::runtime_error("ring broken"); });
  base::Signal stop;
  std::optional<LoopEnd> end;
  std::thread loop([&] { end = ReceiveLoop(faulty, {&stop}, Recording(1, Next::kEnd)); });
  ASSERT_TRUE(clock().WaitForPending(1));
  // This second is the guard's pause, which passes before the loop sees the error. The handler
  // then answers kEnd, and the loop must finish without its own 100 ms error pause, for which the
  // clock would not move.
  Advance(1s);
  loop.join();
  EXPECT_EQ(end, LoopEnd::kHandlerEnded);
  EXPECT_EQ(Errors(), std::vector<std::string>{"socket: recv panic recovered: ring broken"});
}

}  // namespace
}  // namespace belmoric::bus::saferecv
