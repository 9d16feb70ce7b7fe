#include "internal/yamux/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/yamux/errors.h"
#include "internal/yamux/testing/raw_peer.h"

namespace belmoric::yamux {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::RawPeer;

constexpr std::uint32_t kHalfWindow = kInitialWindow / 2;

Header WindowUpdate(std::uint32_t id, std::uint16_t f, std::uint32_t delta = 0) {
  return {FrameType::kWindowUpdate, f, id, delta};
}
Header Data(std::uint32_t id, std::uint16_t f, std::uint32_t length) {
  return {FrameType::kData, f, id, length};
}
Header Ping(std::uint16_t f, std::uint32_t value) {
  return {FrameType::kPing, f, 0, value};
}
Header GoAway(GoAwayReason reason) {
  return {FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(reason)};
}

std::string Text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string ReadAll(Stream& stream) {
  std::string out;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = stream.Read(buffer);
    if (!n || *n == 0) return out;
    out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

std::string ReadExactly(Stream& stream, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    auto n = stream.Read(std::span(reinterpret_cast<std::uint8_t*>(out.data()) + got, size - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

class SessionTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  // The session under test, with keep-alive off unless a test asks for it: pings would otherwise
  // interleave with the frames a test expects whenever it advances the clock.
  void Start(Role role, Options options = QuietOptions()) {
    const int fd = peer_->TakeSessionFd();
    auto made =
        role == Role::kClient ? Session::Client(fd, fd, options) : Session::Server(fd, fd, options);
    ASSERT_TRUE(made) << made.error().Message();
    session_ = std::move(*made);
  }

  static Options QuietOptions() {
    Options options;
    options.keep_alive = false;
    return options;
  }

  Frame Next() {
    auto frame = peer_->Receive();
    EXPECT_TRUE(frame) << "no frame from the session";
    return frame.value_or(Frame{});
  }

  void ExpectNext(const Header& header, const std::string& payload = "") {
    const Frame frame = Next();
    EXPECT_EQ(frame.header, header);
    EXPECT_EQ(Text(frame.payload), payload);
  }

  // A ping answered proves that every frame sent before it was handled.
  void ExpectAlive(std::uint32_t value = 0x5157) {
    peer_->Send(Ping(flags::kSyn, value));
    ExpectNext(Ping(flags::kAck, value));
  }

  // The peer opens stream `id` and the session accepts it (and answers ACK).
  std::shared_ptr<Stream> AcceptFromPeer(std::uint32_t id) {
    peer_->Send(WindowUpdate(id, flags::kSyn));
    auto stream = session_->Accept();
    EXPECT_TRUE(stream);
    ExpectNext(WindowUpdate(id, flags::kAck));
    return stream.value_or(nullptr);
  }

  void ExpectProtocolError() {
    ExpectNext(GoAway(GoAwayReason::kProtocolError));
    session_->Done().Wait();
    ASSERT_TRUE(session_->Err());
    EXPECT_TRUE(base::Is(*session_->Err(), ErrProtocol)) << session_->Err()->Message();
    auto accepted = session_->Accept();
    EXPECT_FALSE(accepted);
    // The session lets go of its descriptors when its owner closes it.
    session_->ForceClose();
    EXPECT_TRUE(peer_->ReceivesEnd());
  }

  std::unique_ptr<RawPeer> peer_ = std::make_unique<RawPeer>();
  std::unique_ptr<Session> session_;
};

TEST_F(SessionTest, OpensStreamsWithOddOrEvenIds) {
  for (Role role : {Role::kClient, Role::kServer}) {
    RawPeer peer;
    const int fd = peer.TakeSessionFd();
    auto session = role == Role::kClient ? Session::Client(fd, fd, QuietOptions())
                                         : Session::Server(fd, fd, QuietOptions());
    ASSERT_TRUE(session);
    const std::uint32_t first = role == Role::kClient ? 1 : 2;
    for (std::uint32_t id : {first, first + 2, first + 4}) {
      ASSERT_TRUE((*session)->Open());
      auto frame = peer.Receive();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->header, WindowUpdate(id, flags::kSyn));
    }
  }
}

TEST_F(SessionTest, WindowBelowTheInitialOneIsRefusedAndTheDescriptorClosed) {
  Options options = QuietOptions();
  options.max_stream_window = kInitialWindow - 1;
  const int fd = peer_->TakeSessionFd();
  EXPECT_FALSE(Session::Client(fd, fd, options));
  EXPECT_TRUE(peer_->ReceivesEnd());
}

TEST_F(SessionTest, WindowAboveTheInitialOneIsAnnouncedWithSynAndAck) {
  Options options = QuietOptions();
  options.max_stream_window = 1024 * 1024;
  Start(Role::kClient, options);
  auto opened = session_->Open();
  ASSERT_TRUE(opened);
  ExpectNext(WindowUpdate(1, flags::kSyn, 1024 * 1024 - kInitialWindow));
  // The peer may use the whole announced window at once.
  const std::string big(1024 * 1024, 'w');
  peer_->Send(Data(1, flags::kAck, static_cast<std::uint32_t>(big.size())), big);
  EXPECT_EQ(ReadExactly(**opened, big.size()), big);

  peer_->Send(WindowUpdate(2, flags::kSyn));
  auto accepted = session_->Accept();
  ASSERT_TRUE(accepted);
  Frame frame = Next();
  while (frame.header.stream_id == 1)
    frame = Next();
  EXPECT_EQ(frame.header, WindowUpdate(2, flags::kAck, 1024 * 1024 - kInitialWindow));
}

TEST_F(SessionTest, AcceptsSynOnDataAndAnswersAck) {
  Start(Role::kClient);
  peer_->Send(Data(2, flags::kSyn, 5), "hello");
  auto stream = session_->Accept();
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->id(), 2u);
  ExpectNext(WindowUpdate(2, flags::kAck));
  EXPECT_EQ(ReadExactly(**stream, 5), "hello");
  ASSERT_TRUE((*stream)->Write(Bytes("world")));
  ExpectNext(Data(2, 0, 5), "world");
}

TEST_F(SessionTest, SynOnWindowUpdateAboveInitialWindowWidensTheSendWindow) {
  Start(Role::kClient);
  peer_->Send(WindowUpdate(2, flags::kSyn, kInitialWindow));
  auto stream = session_->Accept();
  ASSERT_TRUE(stream);
  ExpectNext(WindowUpdate(2, flags::kAck));

  const std::size_t window = 2 * kInitialWindow;
  const std::string payload(window + 10, 'x');
  base::TaskGroup tasks;
  tasks.Go("writer", [&] { EXPECT_TRUE((*stream)->Write(Bytes(payload))); });
  std::size_t received = 0;
  while (received < window) {
    const Frame frame = Next();
    ASSERT_EQ(frame.header.type, FrameType::kData);
    ASSERT_EQ(frame.header.stream_id, 2u);
    received += frame.payload.size();
  }
  EXPECT_EQ(received, window);
  // With the window used up, nothing more may come until the peer grants more.
  ExpectAlive();
  peer_->Send(WindowUpdate(2, 0, 10));
  ExpectNext(Data(2, 0, 10), std::string(10, 'x'));
}

TEST_F(SessionTest, LargestWindowAnnouncementIsAddedInFullWhetherWithSynOrAck) {
  // The largest delta a header carries, on top of the initial window: more than 32 bits hold.
  constexpr std::uint32_t kDelta = 0xffffffff;
  struct Case {
    const char* name;
    bool peer_opens;
  };
  for (const Case& c : {Case{"with the peer's SYN", true}, Case{"with the peer's ACK", false}}) {
    SCOPED_TRACE(c.name);
    session_.reset();
    peer_ = std::make_unique<RawPeer>();
    Start(Role::kClient);
    std::shared_ptr<Stream> stream;
    if (c.peer_opens) {
      peer_->Send(WindowUpdate(2, flags::kSyn, kDelta));
      auto accepted = session_->Accept();
      ASSERT_TRUE(accepted);
      stream = *accepted;
      ExpectNext(WindowUpdate(2, flags::kAck));
    } else {
      auto opened = session_->Open();
      ASSERT_TRUE(opened);
      stream = *opened;
      ExpectNext(WindowUpdate(1, flags::kSyn));
      peer_->Send(WindowUpdate(1, flags::kAck, kDelta));
      ExpectAlive();
    }
    // Twice the initial window goes out without the peer granting anything more.
    const std::string payload(2 * kInitialWindow, 'w');
    base::TaskGroup tasks;
    tasks.Go("writer", [&] { (void)stream->Write(Bytes(payload)); });
    std::size_t received = 0;
    while (received < payload.size()) {
      auto frame = peer_->Receive();
      if (!frame) break;
      ASSERT_EQ(frame->header.type, FrameType::kData);
      received += frame->payload.size();
    }
    EXPECT_EQ(received, payload.size());
    session_->ForceClose();
    tasks.Wait();
  }
}

TEST_F(SessionTest, WindowUpdateOnceHalfTheWindowIsConsumed) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  const std::string full(kInitialWindow, 'd');
  peer_->Send(Data(2, 0, kInitialWindow), full);
  EXPECT_EQ(ReadExactly(*stream, kHalfWindow - 1).size(), kHalfWindow - 1);
  ExpectAlive();
  EXPECT_EQ(ReadExactly(*stream, 1).size(), 1u);
  ExpectNext(WindowUpdate(2, 0, kHalfWindow));
  EXPECT_EQ(ReadExactly(*stream, kHalfWindow).size(), kHalfWindow);
  ExpectNext(WindowUpdate(2, 0, kHalfWindow));
  // The granted window may be used again without error.
  peer_->Send(Data(2, 0, kInitialWindow), full);
  for (int half = 0; half < 2; ++half) {
    EXPECT_EQ(ReadExactly(*stream, kHalfWindow).size(), kHalfWindow);
    ExpectNext(WindowUpdate(2, 0, kHalfWindow));
  }
}

TEST_F(SessionTest, WindowUpdateWakesTheWatcherOnlyWhenItOpensAClosedWindow) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  std::atomic<int> woken{0};
  stream->SetWatcher([&] { ++woken; });
  // More room for a sender that has room already holds nobody back.
  peer_->Send(WindowUpdate(2, 0, 1000));
  ExpectAlive();
  EXPECT_EQ(woken.load(), 0);

  const std::string all(kInitialWindow + 1000, 'w');
  auto taken = stream->TryWrite(Bytes(all));
  ASSERT_TRUE(taken);
  ASSERT_EQ(*taken, all.size());
  for (std::size_t received = 0; received < all.size();)
    received += Next().payload.size();
  // The window is used up: the update that opens it again is what the sender waits for.
  peer_->Send(WindowUpdate(2, 0, 10));
  ExpectAlive();
  EXPECT_EQ(woken.load(), 1);
  taken = stream->TryWrite(Bytes("half!"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 5u);
  ExpectNext(Data(2, 0, 5), "half!");
  peer_->Send(WindowUpdate(2, 0, 10));
  ExpectAlive();
  EXPECT_EQ(woken.load(), 1);
  // The end of the session runs the watcher too, after this test's counter has gone.
  stream->ClearWatcher();
}

TEST_F(SessionTest, DataBeyondTheWindowIsAProtocolError) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  const std::string full(kInitialWindow, 'd');
  peer_->Send(Data(2, 0, kInitialWindow), full);
  peer_->Send(Data(2, 0, 1), "!");
  ExpectProtocolError();
}

TEST_F(SessionTest, MalformedFramesAreProtocolErrors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"version 1", {1, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"type 4", {0, 4, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}},
      {"type 0xff", {0, 0xff, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0}},
      {"SYN on stream 0", {0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"SYN on the client's own parity", {0, 1, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_.reset();
    peer_ = std::make_unique<RawPeer>();
    Start(Role::kClient);
    peer_->SendBytes(c.bytes);
    ExpectProtocolError();
  }
}

TEST_F(SessionTest, SynOnAnIdInUseIsAProtocolError) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  peer_->Send(WindowUpdate(2, flags::kSyn));
  ExpectProtocolError();
  std::vector<std::uint8_t> buffer(1);
  EXPECT_FALSE(stream->Read(buffer));
}

TEST_F(SessionTest, FinBothWaysFinishesAndForgetsTheStream) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  peer_->Send(Data(2, flags::kFin, 4), "last");
  EXPECT_EQ(ReadAll(*stream), "last");
  // Half-closed by the peer: writing still works.
  ASSERT_TRUE(stream->Write(Bytes("reply")));
  ExpectNext(Data(2, 0, 5), "reply");
  EXPECT_EQ(session_->NumStreams(), 1u);
  ASSERT_TRUE(stream->CloseWrite());
  ExpectNext(WindowUpdate(2, flags::kFin));
  EXPECT_EQ(session_->NumStreams(), 0u);
  EXPECT_FALSE(stream->Write(Bytes("more")));

  // Frames still in flight towards a forgotten stream are dropped, payload and all.
  peer_->Send(Data(2, 0, 4), "late");
  peer_->Send(WindowUpdate(2, 0, 100));
  // So are frames for an id that was never opened.
  peer_->Send(Data(40, 0, 5), "stray");
  ExpectAlive();
  EXPECT_EQ(session_->NumStreams(), 0u);
}

TEST_F(SessionTest, OurFinFirstThenThePeers) {
  Start(Role::kServer);
  auto opened = session_->Open();
  ASSERT_TRUE(opened);
  ExpectNext(WindowUpdate(2, flags::kSyn));
  ASSERT_TRUE((*opened)->Write(Bytes("ask")));
  ASSERT_TRUE((*opened)->CloseWrite());
  ExpectNext(Data(2, 0, 3), "ask");
  ExpectNext(WindowUpdate(2, flags::kFin));
  peer_->Send(WindowUpdate(2, flags::kAck));
  peer_->Send(Data(2, 0, 6), "answer");
  peer_->Send(WindowUpdate(2, flags::kFin));
  EXPECT_EQ(ReadAll(**opened), "answer");
  EXPECT_EQ(session_->NumStreams(), 0u);
}

TEST_F(SessionTest, ResetByThePeerFailsBlockedAndLaterCalls) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  base::TaskGroup tasks;
  tasks.Go("reader", [&] {
    std::vector<std::uint8_t> buffer(16);
    auto n = stream->Read(buffer);
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), ErrStreamReset));
  });
  peer_->Send(WindowUpdate(2, flags::kRst));
  tasks.Wait();
  auto written = stream->Write(Bytes("x"));
  ASSERT_FALSE(written);
  EXPECT_TRUE(base::Is(written.error(), ErrStreamReset));
  EXPECT_EQ(session_->NumStreams(), 0u);
  ExpectAlive();
}

TEST_F(SessionTest, OurResetReachesThePeer) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  stream->Reset();
  ExpectNext(WindowUpdate(2, flags::kRst));
  EXPECT_EQ(session_->NumStreams(), 0u);
  std::vector<std::uint8_t> buffer(4);
  EXPECT_FALSE(stream->Read(buffer));
  // The peer's data crossing our reset is dropped without harm.
  peer_->Send(Data(2, 0, 4), "gone");
  ExpectAlive();
}

TEST_F(SessionTest, PingIsEchoedWithItsValue) {
  Start(Role::kServer);
  for (std::uint32_t value : {0u, 1u, 0xdeadbeefu, 0xffffffffu})
    ExpectAlive(value);
}

TEST_F(SessionTest, PingFloodFromAPeerThatDoesNotReadIsAnsweredOnlyInPart) {
  peer_->ShrinkBuffers();
  Start(Role::kServer);
  const std::uint32_t pings = 20000;
  std::vector<std::uint8_t> flood;
  for (std::uint32_t value = 1; value <= pings; ++value) {
    const auto bytes = EncodeHeader(Ping(flags::kSyn, value));
    flood.insert(flood.end(), bytes.begin(), bytes.end());
  }
  // The reader keeps reading while the answers pile up: the peer's sending never blocks for good.
  peer_->SendBytes(flood);
  // A bad frame ends the session, and Go Away 1 goes out after every answer that was queued.
  peer_->SendBytes(std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // Every ping has been handled before the peer starts reading.
  session_->Done().Wait();
  // Answers keep the order of the pings; those that found the queue full are skipped.
  std::uint32_t answered = 0;
  std::uint32_t last = 0;
  for (;;) {
    const Frame frame = Next();
    if (frame.header.type != FrameType::kPing) {
      EXPECT_EQ(frame.header, GoAway(GoAwayReason::kProtocolError));
      break;
    }
    ASSERT_EQ(frame.header.flags, flags::kAck);
    ASSERT_GT(frame.header.length, last);
    last = frame.header.length;
    ++answered;
  }
  EXPECT_GT(answered, 0u);
  EXPECT_LT(answered, pings);
}

TEST_F(SessionTest, KeepAlivePingsAndEndsWhenUnanswered) {
  Options options;
  Start(Role::kClient, options);
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(30s);
  ExpectNext(Ping(flags::kSyn, 1));
  peer_->Send(Ping(flags::kAck, 1));
  ExpectAlive();
  Advance(10s);
  EXPECT_FALSE(session_->Done().IsClosed());
  Advance(20s);
  ExpectNext(Ping(flags::kSyn, 2));
  Advance(10s);
  session_->Done().Wait();
  ASSERT_TRUE(session_->Err());
  EXPECT_TRUE(base::Is(*session_->Err(), ErrKeepAliveTimeout));
}

TEST_F(SessionTest, WriteThatDoesNotFinishInTimeEndsTheSession) {
  peer_->ShrinkBuffers();
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  // More than the window: whether its first frames go out on this thread or queue behind the
  // accept's answer that the session's writer may still be finishing, the write is left waiting
  // until the session ends.
  const std::string payload(kInitialWindow + 1, 'z');
  base::TaskGroup tasks;
  tasks.Go("writer", [&] {
    auto written = stream->Write(Bytes(payload));
    ASSERT_FALSE(written);
    EXPECT_TRUE(base::Is(written.error(), ErrWriteTimeout)) << written.error().Message();
  });
  // The peer reads nothing more: the link's write blocks and arms the write time-out.
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(9s);
  EXPECT_FALSE(session_->Done().IsClosed());
  Advance(1s);
  session_->Done().Wait();
  tasks.Wait();
  ASSERT_TRUE(session_->Err());
  EXPECT_TRUE(base::Is(*session_->Err(), ErrWriteTimeout));
}

TEST_F(SessionTest, GoAwayNormalFromThePeerRefusesOurOpensOnly) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  peer_->Send(GoAway(GoAwayReason::kNormal));
  ExpectAlive();
  auto opened = session_->Open();
  ASSERT_FALSE(opened);
  EXPECT_TRUE(base::Is(opened.error(), ErrRemoteGoAway));
  peer_->Send(Data(2, 0, 2), "ok");
  EXPECT_EQ(ReadExactly(*stream, 2), "ok");
  EXPECT_FALSE(session_->Done().IsClosed());
}

TEST_F(SessionTest, GoAwayErrorFromThePeerEndsTheSession) {
  for (GoAwayReason reason : {GoAwayReason::kProtocolError, GoAwayReason::kInternalError}) {
    session_.reset();
    peer_ = std::make_unique<RawPeer>();
    Start(Role::kClient);
    peer_->Send(GoAway(reason));
    session_->Done().Wait();
    ASSERT_TRUE(session_->Err());
    EXPECT_TRUE(base::Is(*session_->Err(), ErrRemoteFailed));
  }
}

TEST_F(SessionTest, CloseSendsGoAwayNormalAfterQueuedFrames) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  ASSERT_TRUE(stream->Write(Bytes("bye")));
  EXPECT_TRUE(session_->Close());
  ExpectNext(Data(2, 0, 3), "bye");
  ExpectNext(GoAway(GoAwayReason::kNormal));
  EXPECT_TRUE(peer_->ReceivesEnd());
  EXPECT_TRUE(session_->Done().IsClosed());
  EXPECT_FALSE(session_->Open());
  EXPECT_FALSE(stream->Write(Bytes("x")));
}

TEST_F(SessionTest, AfterOurGoAwayNewStreamsAreRefused) {
  Start(Role::kClient);
  session_->GoAway();
  ExpectNext(GoAway(GoAwayReason::kNormal));
  peer_->Send(WindowUpdate(2, flags::kSyn));
  ExpectNext(WindowUpdate(2, flags::kRst));
  // Our own opens go on: the peer has not said it would refuse them.
  ASSERT_TRUE(session_->Open());
  ExpectNext(WindowUpdate(1, flags::kSyn));
  EXPECT_TRUE(session_->Close());
  EXPECT_TRUE(peer_->ReceivesEnd());
}

// The payload of a frame the session drops, for a stream it does not know or an open it refuses,
// is skipped without the session's lock: a peer slow to send it holds up no call of the session.
TEST_F(SessionTest, ThePayloadOfADroppedFrameIsSkippedWithoutHoldingUpTheSession) {
  Start(Role::kClient);
  session_->GoAway();
  ExpectNext(GoAway(GoAwayReason::kNormal));
  const std::string payload(100, 'p');
  struct Case {
    const char* name;
    Header header;
    // What the session answers before it skips the payload, if anything.
    std::optional<Header> answer;
  };
  // Stream 4 was never opened; the open of 6 comes after our Go Away.
  for (const Case& c :
       {Case{"unknown stream", Data(4, 0, 100), std::nullopt},
        Case{"refused open", Data(6, flags::kSyn, 100), WindowUpdate(6, flags::kRst)}}) {
    SCOPED_TRACE(c.name);
    ExpectAlive();
    peer_->Send(c.header, payload.substr(0, 10));
    // The answer goes out while the session handles the header: from then on only the skip is
    // left.
    if (c.answer) ExpectNext(*c.answer);
    std::promise<void> answered;
    base::TaskGroup tasks;
    tasks.Go("calls", [&] {
      for (int i = 0; i < 100; ++i)
        (void)session_->NumStreams();
      answered.set_value();
    });
    const bool at_once = answered.get_future().wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(at_once) << "the session's calls waited for the payload";
    peer_->SendBytes(Bytes(payload.substr(10)));
    tasks.Wait();
  }
  ExpectAlive();
  EXPECT_EQ(session_->NumStreams(), 0u);
}

TEST_F(SessionTest, EndOfInputFailsStreamsAndAccept) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  peer_->Send(Data(2, 0, 4), "tail");
  base::TaskGroup tasks;
  tasks.Go("accept", [&] {
    auto accepted = session_->Accept();
    ASSERT_FALSE(accepted);
    EXPECT_TRUE(base::Is(accepted.error(), ErrEndOfInput));
  });
  peer_->CloseWrite();
  tasks.Wait();
  // What arrived before the end is still delivered, then the stream fails.
  EXPECT_EQ(ReadExactly(*stream, 4), "tail");
  std::vector<std::uint8_t> buffer(4);
  auto n = stream->Read(buffer);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrEndOfInput));
  EXPECT_TRUE(base::Is(*session_->Err(), ErrEndOfInput));
}

TEST_F(SessionTest, OpenBeyondTheBacklogIsRefused) {
  Start(Role::kClient);
  const std::uint32_t backlog = 256;
  for (std::uint32_t i = 1; i <= backlog + 1; ++i)
    peer_->Send(WindowUpdate(2 * i, flags::kSyn));
  // Nothing is acknowledged before it is accepted: the first answer is the refusal.
  ExpectNext(WindowUpdate(2 * (backlog + 1), flags::kRst));
  auto accepted = session_->Accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)->id(), 2u);
  ExpectNext(WindowUpdate(2, flags::kAck));
  // Room again for one.
  peer_->Send(WindowUpdate(2 * (backlog + 2), flags::kSyn));
  ExpectAlive();
  EXPECT_EQ(session_->NumStreams(), backlog + 1);
}

TEST_F(SessionTest, UnacknowledgedOpenIsResetAfterTheOpenTimeout) {
  Start(Role::kClient);
  auto answered = session_->Open();
  auto unanswered = session_->Open();
  ASSERT_TRUE(answered && unanswered);
  ExpectNext(WindowUpdate(1, flags::kSyn));
  ExpectNext(WindowUpdate(3, flags::kSyn));
  peer_->Send(WindowUpdate(1, flags::kAck));
  ExpectAlive();
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(75s);
  ExpectNext(WindowUpdate(3, flags::kRst));
  std::vector<std::uint8_t> buffer(1);
  auto n = (*unanswered)->Read(buffer);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrOpenTimeout));
  ASSERT_TRUE((*answered)->Write(Bytes("1")));
  ExpectNext(Data(1, 0, 1), "1");
}

TEST_F(SessionTest, StreamWithoutThePeersFinIsResetAfterTheCloseTimeout) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  ASSERT_TRUE(stream->Close());
  ExpectNext(WindowUpdate(2, flags::kFin));
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(299s);
  ExpectAlive();
  EXPECT_EQ(session_->NumStreams(), 1u);
  Advance(1s);
  ExpectNext(WindowUpdate(2, flags::kRst));
  EXPECT_EQ(session_->NumStreams(), 0u);
}

TEST_F(SessionTest, HalfClosedStreamWaitsForThePeerWithoutLimit) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  ASSERT_TRUE(stream->CloseWrite());
  ExpectNext(WindowUpdate(2, flags::kFin));
  Advance(1h);
  ExpectAlive();
  peer_->Send(Data(2, flags::kFin, 4), "late");
  EXPECT_EQ(ReadAll(*stream), "late");
  EXPECT_EQ(session_->NumStreams(), 0u);
}

TEST_F(SessionTest, ClosedStreamDropsIncomingDataAndCreditsItBack) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  peer_->Send(Data(2, 0, 3), "old");
  ExpectAlive();
  ASSERT_TRUE(stream->Close());
  ExpectNext(WindowUpdate(2, flags::kFin));
  std::vector<std::uint8_t> buffer(8);
  auto n = stream->Read(buffer);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrStreamClosed));
  // The peer may go on sending (more than one window in total) until it finishes.
  const std::string full(kInitialWindow - 3, 'p');
  peer_->Send(Data(2, 0, kInitialWindow - 3), full);
  ExpectNext(WindowUpdate(2, 0, kInitialWindow));
  peer_->Send(Data(2, flags::kFin, kInitialWindow - 3), full);
  ExpectAlive();
  EXPECT_EQ(session_->NumStreams(), 0u);
}

// What a sink and the stream's reader delivered, in the order they delivered it.
class DeliveryLog {
 public:
  // A sink that takes, on its n-th offer, as much as take(n, offered) says.
  Stream::Sink Sink(std::function<std::size_t(int, std::size_t)> take) {
    return [this, take = std::move(take)](std::span<const std::uint8_t> data) {
      base::MutexLock lock(mu_);
      const std::size_t n = std::min(take(offers_++, data.size()), data.size());
      delivered_.append(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      return n;
    };
  }
  void Append(std::span<const std::uint8_t> data) {
    base::MutexLock lock(mu_);
    delivered_.append(data.begin(), data.end());
  }
  std::string delivered() const {
    base::MutexLock lock(mu_);
    return delivered_;
  }
  int offers() const {
    base::MutexLock lock(mu_);
    return offers_;
  }

 private:
  mutable base::Mutex mu_;
  std::string delivered_;
  int offers_ = 0;
};

// A Read that finds nothing buffered, without waiting: the sink may be offered data from now on.
void ArmSink(Stream& stream, base::MonoClock::time_point now) {
  stream.SetReadDeadline(now);
  std::vector<std::uint8_t> buffer(1);
  auto n = stream.Read(buffer);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrDeadline));
  stream.SetReadDeadline(base::MonoClock::time_point::max());
}

TEST_F(SessionTest, SinkTakesArrivingDataAndWhatItTakesIsCredited) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  DeliveryLog log;
  stream->SetSink(log.Sink([](int, std::size_t offered) { return offered; }));
  // Nothing is offered before a Read has found the buffer empty.
  peer_->Send(Data(2, 0, 5), "early");
  ExpectAlive();
  EXPECT_EQ(log.offers(), 0);
  EXPECT_EQ(ReadExactly(*stream, 5), "early");
  ArmSink(*stream, clock().Now());

  std::string sent;
  for (char c : std::string("abcd")) {
    const std::string part(kHalfWindow / 4, c);
    peer_->Send(Data(2, 0, kHalfWindow / 4), part);
    sent += part;
  }
  // The five bytes read before count too: the update covers everything consumed since the last.
  ExpectNext(WindowUpdate(2, 0, kHalfWindow + 5));
  EXPECT_EQ(log.delivered(), sent);
  EXPECT_EQ(log.offers(), 4);
  peer_->Send(WindowUpdate(2, flags::kFin));
  std::vector<std::uint8_t> buffer(8);
  auto n = stream->Read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST_F(SessionTest, WhatTheSinkRefusesIsReadInOrderBeforeTheSinkIsOfferedMore) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  DeliveryLog log;
  // The first offer is taken in part, the second whole.
  stream->SetSink(log.Sink([](int n, std::size_t offered) { return n == 0 ? 10 : offered; }));
  ArmSink(*stream, clock().Now());
  peer_->Send(Data(2, 0, 100), std::string(100, 'a'));
  peer_->Send(Data(2, 0, 50), std::string(50, 'b'));
  ExpectAlive();
  EXPECT_EQ(log.offers(), 1);
  std::vector<std::uint8_t> buffer(1000);
  auto n = stream->Read(buffer);
  ASSERT_TRUE(n);
  log.Append(std::span(buffer).first(*n));
  EXPECT_EQ(log.delivered(), std::string(100, 'a') + std::string(50, 'b'));
  // Still not offered: the reader has not come back for more yet.
  peer_->Send(Data(2, 0, 3), "ccc");
  ExpectAlive();
  EXPECT_EQ(log.offers(), 1);
  EXPECT_EQ(ReadExactly(*stream, 3), "ccc");
  ArmSink(*stream, clock().Now());
  peer_->Send(Data(2, 0, 4), "dddd");
  ExpectAlive();
  EXPECT_EQ(log.offers(), 2);
  EXPECT_EQ(log.delivered(), std::string(100, 'a') + std::string(50, 'b') + "dddd");
}

// Bytes that differ from their neighbours, so that a misplaced piece shows.
std::string Pattern(std::size_t size, std::size_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 131 + seed + i / 251) & 0xff);
  return out;
}

std::vector<std::uint8_t> Encoded(const Header& header, const std::string& payload) {
  const auto head = EncodeHeader(header);
  std::vector<std::uint8_t> bytes(head.begin(), head.end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// Sums the window updates of stream `id` until they reach `total`; false when one is below half
// the window or something else comes first.
bool CreditedInHalves(RawPeer& peer, std::uint32_t id, std::uint32_t window, std::uint64_t total) {
  std::uint64_t credited = 0;
  while (credited < total) {
    auto frame = peer.Receive();
    if (!frame || frame->header.type != FrameType::kWindowUpdate || frame->header.stream_id != id ||
        frame->header.length < window / 2) {
      return false;
    }
    credited += frame->header.length;
  }
  return credited == total;
}

TEST_F(SessionTest, SinkGetsFramesWholeHoweverTheyArriveInPieces) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  base::Mutex mu;
  std::string delivered;
  base::Signal first_taken;
  const std::string first = Pattern(160 * 1024, 1);
  // The two fill the window: the second ends past the end of the reader's buffer when it starts
  // where the first left off, so the reader must move what it holds of it to the front.
  const std::string second = Pattern(kInitialWindow - first.size(), 2);
  stream->SetSink([&](std::span<const std::uint8_t> data) {
    base::MutexLock lock(mu);
    delivered.append(data.begin(), data.end());
    if (delivered.size() >= first.size()) first_taken.Close();
    return data.size();
  });
  ArmSink(*stream, clock().Now());

  auto bytes = Encoded(Data(2, 0, static_cast<std::uint32_t>(first.size())), first);
  const auto rest = Encoded(Data(2, 0, static_cast<std::uint32_t>(second.size())), second);
  const std::size_t split = kHeaderSize + 1000;
  bytes.insert(bytes.end(), rest.begin(), rest.begin() + split);
  peer_->SendBytes(bytes);
  ASSERT_TRUE(first_taken.WaitFor(10s));
  // The second frame's header and its first bytes are in; the rest comes in two more pieces.
  const std::size_t middle = split + (rest.size() - split) / 2;
  peer_->SendBytes(std::span(rest).subspan(split, middle - split));
  peer_->SendBytes(std::span(rest).subspan(middle));

  // The first frame is credited back at once; the second, under half the window, waits for more.
  EXPECT_TRUE(CreditedInHalves(*peer_, 2, kInitialWindow, first.size()));
  ExpectAlive();
  base::MutexLock lock(mu);
  EXPECT_EQ(delivered.size(), first.size() + second.size());
  EXPECT_TRUE(delivered == first + second);
}

TEST_F(SessionTest, SinkGetsFramesLargerThanTheReadBufferWhole) {
  Options options = QuietOptions();
  options.max_stream_window = 4 * kInitialWindow;
  Start(Role::kClient, options);
  peer_->Send(WindowUpdate(2, flags::kSyn));
  auto accepted = session_->Accept();
  ASSERT_TRUE(accepted);
  auto stream = *accepted;
  ExpectNext(WindowUpdate(2, flags::kAck, options.max_stream_window - kInitialWindow));
  DeliveryLog log;
  stream->SetSink(log.Sink([](int, std::size_t offered) { return offered; }));
  ArmSink(*stream, clock().Now());
  const std::string big = Pattern(3 * kInitialWindow, 3);
  peer_->Send(Data(2, 0, static_cast<std::uint32_t>(big.size())), big);
  EXPECT_TRUE(CreditedInHalves(*peer_, 2, options.max_stream_window, big.size()));
  EXPECT_EQ(log.offers(), 1);
  EXPECT_TRUE(log.delivered() == big);
}

TEST_F(SessionTest, ClearSinkWaitsForTheSinkToReturnAndLaterDataIsBuffered) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  base::Signal entered;
  base::Signal release;
  std::atomic<bool> returned{false};
  stream->SetSink([&](std::span<const std::uint8_t> data) {
    entered.Close();
    release.Wait();
    returned = true;
    return data.size();
  });
  ArmSink(*stream, clock().Now());
  peer_->Send(Data(2, 0, 1), "x");
  entered.Wait();
  base::TaskGroup tasks;
  bool returned_before_clear = false;
  tasks.Go("clear", [&] {
    stream->ClearSink();
    returned_before_clear = returned;
  });
  release.Close();
  tasks.Wait();
  EXPECT_TRUE(returned_before_clear);
  peer_->Send(Data(2, 0, 1), "y");
  EXPECT_EQ(ReadExactly(*stream, 1), "y");
}

TEST_F(SessionTest, ForceCloseSendsNothingMore) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  session_->ForceClose();
  EXPECT_FALSE(peer_->Receive());
  EXPECT_TRUE(session_->Done().IsClosed());
  EXPECT_TRUE(base::Is(*session_->Err(), ErrSessionShutdown));
  EXPECT_FALSE(stream->Write(Bytes("x")));
}

TEST_F(SessionTest, ForceCloseCutsShortTheFlushOfACloseOnAStalledPeer) {
  peer_->ShrinkBuffers();
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  base::TaskGroup tasks;
  // The peer reads nothing more: this write blocks on the link, and the flush of Close waits
  // behind it. The session's writer may still be finishing the answer to the open, and then the
  // write queues its frames behind it instead: one byte more than the window keeps it waiting
  // all the same, for window that never comes, while the writer blocks on the link.
  const std::string payload(kInitialWindow + 1, 'z');
  tasks.Go("writer", [&] { EXPECT_FALSE(stream->Write(Bytes(payload))); });
  ASSERT_TRUE(clock().WaitForPending(1));
  base::Signal closing;
  tasks.Go("reader", [&] {
    std::vector<std::uint8_t> buffer(1);
    EXPECT_FALSE(stream->Read(buffer));
    closing.Close();
  });
  tasks.Go("close", [&] { EXPECT_TRUE(session_->Close()); });
  // The reader fails once Close has ended the session and left the rest to the flush.
  closing.Wait();

  std::promise<void> forced;
  tasks.Go("force", [&] {
    session_->ForceClose();
    forced.set_value();
  });
  // Without any time passing: a forced end does not wait for the write time-out.
  const bool at_once = forced.get_future().wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(at_once);
  if (!at_once) Advance(10s);
  tasks.Wait();
  EXPECT_TRUE(base::Is(*session_->Err(), ErrSessionShutdown));
}

TEST_F(SessionTest, ReadAndWriteDeadlines) {
  Start(Role::kClient);
  auto stream = AcceptFromPeer(2);
  stream->SetReadDeadline(clock().Now() + 2s);
  base::TaskGroup tasks;
  tasks.Go("reader", [&] {
    std::vector<std::uint8_t> buffer(1);
    auto n = stream->Read(buffer);
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), ErrDeadline));
  });
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(2s);
  tasks.Wait();

  const std::string full(kInitialWindow, 'f');
  tasks.Go("fill", [&] { EXPECT_TRUE(stream->Write(Bytes(full))); });
  std::size_t received = 0;
  while (received < full.size())
    received += Next().payload.size();
  tasks.Wait();
  EXPECT_EQ(received, full.size());
  stream->SetWriteDeadline(clock().Now() + 1s);
  tasks.Go("writer", [&] {
    auto n = stream->Write(Bytes("x"));
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), ErrDeadline));
  });
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(1s);
  tasks.Wait();
}

TEST_F(SessionTest, TenMebibytesThroughOneStreamBothWays) {
  auto [client_fd, server_fd] = [] {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return std::pair{fds[0], fds[1]};
  }();
  auto client = Session::Client(client_fd, client_fd, QuietOptions());
  auto server = Session::Server(server_fd, server_fd, QuietOptions());
  ASSERT_TRUE(client && server);

  std::string payload(10 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  base::TaskGroup tasks;
  tasks.Go("echo", [&] {
    auto stream = (*server)->Accept();
    ASSERT_TRUE(stream);
    std::vector<std::uint8_t> buffer(50000);
    for (;;) {
      auto n = (*stream)->Read(buffer);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      auto written = (*stream)->Write(std::span(buffer).first(*n));
      ASSERT_TRUE(written) << written.error().Message();
    }
    EXPECT_TRUE((*stream)->CloseWrite());
  });
  auto stream = (*client)->Open();
  ASSERT_TRUE(stream);
  tasks.Go("send", [&] {
    EXPECT_TRUE((*stream)->Write(Bytes(payload)));
    EXPECT_TRUE((*stream)->CloseWrite());
  });
  const std::string echoed = ReadAll(**stream);
  tasks.Wait();
  EXPECT_EQ(echoed.size(), payload.size());
  EXPECT_TRUE(echoed == payload);
  EXPECT_EQ((*client)->NumStreams(), 0u);
  EXPECT_TRUE((*client)->Close());
  (*server)->Done().Wait();
}

TEST_F(SessionTest, RunsOnAPairOfPipes) {
  int to_server[2];
  int to_client[2];
  ASSERT_EQ(::pipe2(to_server, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_client, O_CLOEXEC), 0);
  auto client = Session::Client(to_client[0], to_server[1], QuietOptions());
  auto server = Session::Server(to_server[0], to_client[1], QuietOptions());
  ASSERT_TRUE(client && server);

  auto opened = (*server)->Open();
  ASSERT_TRUE(opened);
  ASSERT_TRUE((*opened)->Write(Bytes("over pipes")));
  ASSERT_TRUE((*opened)->CloseWrite());
  auto accepted = (*client)->Accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)->id(), 2u);
  EXPECT_EQ(ReadAll(**accepted), "over pipes");
  // The answer reaching the server shows that the client has written everything it had queued
  // (its accept came first), so that nothing of it meets the server's closed pipe.
  ASSERT_TRUE((*accepted)->Write(Bytes("back")));
  ASSERT_TRUE((*accepted)->CloseWrite());
  EXPECT_EQ(ReadAll(**opened), "back");

  // The server's end closing its pipes is the end of the client's input.
  EXPECT_TRUE((*server)->Close());
  (*client)->Done().Wait();
  ASSERT_TRUE((*client)->Err());
  EXPECT_TRUE(base::Is(*(*client)->Err(), ErrEndOfInput)) << (*client)->Err()->Message();
}

TEST_F(SessionTest, PipeWhoseReaderHasGoneEndsTheSessionWithoutASignal) {
  int to_peer[2];
  int from_peer[2];
  ASSERT_EQ(::pipe2(to_peer, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_peer, O_CLOEXEC), 0);
  ::close(to_peer[0]);
  auto client = Session::Client(from_peer[0], to_peer[1], QuietOptions());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Open());
  (*client)->Done().Wait();
  ASSERT_TRUE((*client)->Err());
  EXPECT_NE((*client)->Err()->Message().find("broken pipe"), std::string::npos)
      << (*client)->Err()->Message();
  ::close(from_peer[1]);
}

}  // namespace
}  // namespace belmoric::yamux
