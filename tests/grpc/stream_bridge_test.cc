// Data streams between two plugins end to end: the stream calls and the stream bridge of two
// plugin starts on one bus with the real streams controller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mono_clock.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/socket/options.h"
#include "internal/bus/socket/socket.h"
#include "internal/core/exchanges.h"
#include "tests/grpc/stream_harness.h"

namespace belmoric::plugin_host::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using testplugin::BridgeStream;

constexpr auto kWait = 10s;
constexpr auto kAlpha = StreamHarness::kAlphaID;
constexpr auto kBeta = StreamHarness::kBetaID;
constexpr auto kGamma = StreamHarness::kGammaID;

// Every timed wait of the bridges, their stream handles and the streams controller stands on a
// clock that moves only when the test steps it, so that a loaded machine's pauses cannot pass for
// a plugin falling quiet, for a drain's quiet spell or for a dial's retry pause.
class StreamBridgeTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  // The longest single wait a test steps through: a stream handle's quiet spell after its
  // stream's deletion (100 ms), a dial's retry pause (up to 190 ms). The bounds of a bridge's
  // tail (1 s) and of the drains (2 s), and the pings, lie further ahead.
  static constexpr auto kStep = 200ms;

  // Steps the clock through such waits until `done()` holds.
  bool StepUntil(const std::function<bool()>& done) { return clock().AdvanceUntil(done, kStep); }
  // Waits in real time until `done()` holds, the clock standing still.
  bool WaitUntil(const std::function<bool()>& done) {
    return clock().AdvanceUntil(done, 0ns, kWait);
  }
};

bool Ended(BridgeStream& stream) {
  return stream.WaitEnd(0ms).has_value();
}

void ExpectStatus(const std::optional<grpc::Status>& status, grpc::StatusCode code,
                  const std::string& message) {
  ASSERT_TRUE(status) << "the call did not end";
  EXPECT_EQ(status->error_code(), code) << status->error_message();
  EXPECT_EQ(status->error_message(), message);
}

void ExpectOK(const std::optional<grpc::Status>& status) {
  ASSERT_TRUE(status) << "the call did not end";
  EXPECT_TRUE(status->ok()) << status->error_code() << " " << status->error_message();
}

// Writes `bytes` in chunks of changing sizes, the last one with end_of_send.
bool WriteChunked(BridgeStream& stream, const std::string& bytes) {
  static constexpr std::size_t kSizes[] = {1, 700, 4096, 65536, 1 << 20, 33000};
  std::size_t offset = 0;
  for (std::size_t i = 0; offset < bytes.size(); ++i) {
    const std::size_t size = std::min(kSizes[i % std::size(kSizes)], bytes.size() - offset);
    const bool last = offset + size == bytes.size();
    if (!stream.Write(bytes.substr(offset, size), last)) return false;
    offset += size;
  }
  return true;
}

// The other participant played by the test itself: joined through the controller like a
// bridge, and writing raw frames on the stream's pair socket. Made once the creator listens, so
// that its one dial finds it.
class RawPeer {
 public:
  RawPeer(core::MessageBus& bus, const std::string& stream_id) {
    core::RpcReply reply =
        bus.Request(std::string(core::kStreamControlExchange), "connect_participant",
                    "rawpeer.Tt1uU2vV", {{"stream_id", stream_id}}, "", 5s);
    EXPECT_TRUE(reply.ok()) << reply.error->Message();
    EXPECT_EQ(reply.metadata["role"], "dial");
    EXPECT_TRUE(socket_->Dial(reply.metadata["address"]));
  }
  ~RawPeer() { (void)socket_->Close(); }

  void Send(std::string frame) {
    EXPECT_TRUE(socket_->Send(bus::socket::Message(std::move(frame))));
  }
  // A send that gives up after `deadline`.
  base::Result<> SendWithin(std::string frame, std::chrono::nanoseconds deadline) {
    return socket_->SendUntil(bus::socket::Message(std::move(frame)),
                              base::Monotonic().After(deadline), {});
  }
  std::string Receive() {
    auto message = receiver_.Next(kWait);
    if (!message) return "<nothing within the wait>";
    return *message ? (*message)->ToString() : "<" + message->error().Message() + ">";
  }

 private:
  bus::socket::SocketPtr socket_ = bus::socket::NewPairSocket();
  RealTimeReceiver receiver_{socket_};
};

TEST_F(StreamBridgeTest, BridgesBeyondTheLimitAreRefusedUntilAnOpenOneEnds) {
  StreamHarnessOptions options;
  options.service.limits.max_stream_bridges = 2;
  StreamHarness h(options, 3);
  const std::string first = h.CreateStream();
  const std::string second = h.CreateStream();
  const std::string third = h.CreateStream();
  auto held = std::make_unique<BridgeStream>(h.alpha(), first);
  BridgeStream other(h.alpha(), second);
  ASSERT_TRUE(h.WaitForJoin(kAlpha, first));
  ASSERT_TRUE(h.WaitForJoin(kAlpha, second));
  // Both have joined their streams: each peer hears what they send.
  BridgeStream first_peer(h.beta(), first);
  BridgeStream second_peer(h.beta(), second);
  ASSERT_TRUE(held->Write("to the first", true));
  ASSERT_TRUE(other.Write("to the second", true));
  EXPECT_EQ(first_peer.ReadUntilEndOfSend(kWait), "to the first");
  EXPECT_EQ(second_peer.ReadUntilEndOfSend(kWait), "to the second");

  for (int i = 0; i < 3; ++i) {
    BridgeStream refused(h.alpha(), third);
    ExpectStatus(refused.WaitEnd(kWait), grpc::StatusCode::RESOURCE_EXHAUSTED,
                 "stream bridge limit reached: a plugin holds at most 2 open stream bridges "
                 "(agent.plugin_limits.max_stream_bridges)");
  }
  // Another plugin's bridges are its own. Gamma's joins before alpha listens on the stream: its
  // dial waits in its retry pauses meanwhile.
  BridgeStream third_peer(h.gamma(), third);

  held->Cancel();
  ASSERT_TRUE(held->WaitEnd(kWait));
  held.reset();
  // The place comes free once the bridge's teardown is over, its last delete request sent; until
  // then a refusal comes at once. An admitted bridge joins the stream.
  ASSERT_TRUE(WaitUntil([&] {
    const auto reasons = h.CleanupReasons(kAlpha);
    return std::ranges::find(reasons, "bridge_cleanup_on_exit") != reasons.end();
  }));
  std::unique_ptr<BridgeStream> again;
  const auto give_up = std::chrono::steady_clock::now() + kWait;
  while (!again && std::chrono::steady_clock::now() < give_up) {
    again = std::make_unique<BridgeStream>(h.alpha(), third);
    ASSERT_TRUE(WaitUntil([&] { return Ended(*again) || h.Joined(kAlpha, third); }));
    if (auto end = again->WaitEnd(0ms)) {
      EXPECT_EQ(end->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      again.reset();
    }
  }
  ASSERT_TRUE(again) << "no place came free";
  ASSERT_TRUE(StepUntil([&] { return h.Joined(kGamma, third); }));
  ASSERT_TRUE(again->Write("to the third", true));
  EXPECT_EQ(third_peer.ReadUntilEndOfSend(kWait), "to the third");

  const auto records = h.RecordsOf("plugin call refused: limit reached");
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(Harness::Attr(records[0], "plugin_name"), "alpha");
  EXPECT_EQ(Harness::Attr(records[0], "limit"), "agent.plugin_limits.max_stream_bridges");
}

TEST_F(StreamBridgeTest, CarriesDataBothWaysWhicheverSideHalfClosesFirst) {
  const struct {
    const char* name;
    bool alpha_first;
    // The first side ends its sending side without the flag.
    bool close_without_flag;
  } cases[] = {
      {"alpha first, flag", true, false},
      {"beta first, flag", false, false},
      {"alpha first, end of its stream", true, true},
      {"beta first, end of its stream", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamHarness h;
    const std::string id = h.CreateStream();
    BridgeStream alpha(h.alpha(), id);
    ASSERT_TRUE(h.WaitForJoin(kAlpha, id));
    BridgeStream beta(h.beta(), id);
    BridgeStream& first = c.alpha_first ? alpha : beta;
    BridgeStream& second = c.alpha_first ? beta : alpha;

    ASSERT_TRUE(first.Write("one "));
    ASSERT_TRUE(second.Write("early reply"));
    if (c.close_without_flag) {
      ASSERT_TRUE(first.Write("two"));
      first.CloseSend();
    } else {
      ASSERT_TRUE(first.Write("two", /*end_of_send=*/true));
    }
    EXPECT_EQ(second.ReadUntilEndOfSend(kWait), "one two");
    // The half-closed side still receives.
    ASSERT_TRUE(second.Write(" and late", /*end_of_send=*/true));
    EXPECT_EQ(first.ReadUntilEndOfSend(kWait), "early reply and late");

    ExpectOK(alpha.WaitEnd(kWait));
    ExpectOK(beta.WaitEnd(kWait));
    for (auto plugin : {StreamHarness::kAlphaID, StreamHarness::kBetaID}) {
      EXPECT_THAT(h.CleanupReasons(plugin), Contains("bridge_cleanup_on_exit")) << plugin;
    }
    EXPECT_THAT(h.CleanupReasons(c.alpha_first ? StreamHarness::kBetaID : StreamHarness::kAlphaID),
                Contains("bridge_disconnect_eof"));
  }
}

// The creator's peer may join first: its dial finds nobody listening and is tried again after
// pauses, until the creator's bridge listens.
TEST_F(StreamBridgeTest, APeerThatJoinsBeforeTheCreatorListensDialsAgainUntilItDoes) {
  const StreamHarnessOptions options;
  StreamHarness h(options);
  const std::string id = h.CreateStream();
  BridgeStream beta(h.beta(), id);
  // Beta's first dial has failed and its next one waits for the clock.
  const auto first_retry = clock().Now() + options.service.stream_bridge.handle.dial_retry_step;
  ASSERT_TRUE(clock().WaitForDeadline(first_retry));
  BridgeStream alpha(h.alpha(), id);
  ASSERT_TRUE(h.WaitForJoin(kAlpha, id));
  EXPECT_FALSE(h.Joined(kBeta, id));

  ASSERT_TRUE(StepUntil([&] { return h.Joined(kBeta, id); }));
  ASSERT_TRUE(alpha.Write("once listening", /*end_of_send=*/true));
  ASSERT_TRUE(beta.Write("and back", /*end_of_send=*/true));
  EXPECT_EQ(beta.ReadUntilEndOfSend(kWait), "once listening");
  EXPECT_EQ(alpha.ReadUntilEndOfSend(kWait), "and back");
  ExpectOK(alpha.WaitEnd(kWait));
  ExpectOK(beta.WaitEnd(kWait));
}

TEST_F(StreamBridgeTest, EmptyMessagesAndFlagsReachThePeerAsTheyWereSent) {
  StreamHarness h;
  const std::string id = h.CreateStream();
  BridgeStream alpha(h.alpha(), id);
  ASSERT_TRUE(h.WaitForJoin(kAlpha, id));
  BridgeStream beta(h.beta(), id);

  ASSERT_TRUE(alpha.Write(""));
  ASSERT_TRUE(alpha.Write("last", /*end_of_send=*/true));
  // Dropped by alpha's bridge: its sending side is closed.
  ASSERT_TRUE(alpha.Write("after the end"));

  auto empty = beta.Next(kWait);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload(), "");
  EXPECT_FALSE(empty->end_of_send());
  auto data = beta.Next(kWait);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload(), "last");
  EXPECT_FALSE(data->end_of_send());
  auto end = beta.Next(kWait);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->payload(), "");
  EXPECT_TRUE(end->end_of_send());

  ASSERT_TRUE(h.WaitForRecord("dropping stream data received after end_of_send"));
  beta.CloseSend();
  auto beta_end = alpha.Next(kWait);
  ASSERT_TRUE(beta_end);
  EXPECT_TRUE(beta_end->end_of_send());
  ExpectOK(alpha.WaitEnd(kWait));
  ExpectOK(beta.WaitEnd(kWait));
  // Nothing was forwarded after the half-close: beta saw exactly three messages, and its call has
  // ended, so nothing more is on the way.
  EXPECT_FALSE(beta.Next(0ms));
}

TEST_F(StreamBridgeTest, MegabytesArriveCompleteAndInOrderBothWaysAtOnce) {
  StreamHarness h;
  const std::string id = h.CreateStream();
  BridgeStream alpha(h.alpha(), id);
  ASSERT_TRUE(h.WaitForJoin(kAlpha, id));
  BridgeStream beta(h.beta(), id);
  const std::string from_alpha = PatternBytes(12 << 20, 'a');
  const std::string from_beta = PatternBytes(5 << 20, 'b');

  std::atomic<bool> alpha_wrote{false};
  std::atomic<bool> beta_wrote{false};
  std::thread alpha_writer([&] { alpha_wrote = WriteChunked(alpha, from_alpha); });
  std::thread beta_writer([&] { beta_wrote = WriteChunked(beta, from_beta); });
  auto at_beta = beta.ReadUntilEndOfSend(60s);
  auto at_alpha = alpha.ReadUntilEndOfSend(60s);
  alpha_writer.join();
  beta_writer.join();

  EXPECT_TRUE(alpha_wrote);
  EXPECT_TRUE(beta_wrote);
  ASSERT_TRUE(at_beta);
  ASSERT_TRUE(at_alpha);
  EXPECT_EQ(at_beta->size(), from_alpha.size());
  EXPECT_TRUE(*at_beta == from_alpha);
  EXPECT_EQ(at_alpha->size(), from_beta.size());
  EXPECT_TRUE(*at_alpha == from_beta);
  ExpectOK(alpha.WaitEnd(kWait));
  ExpectOK(beta.WaitEnd(kWait));
}

TEST_F(StreamBridgeTest, AStreamDeletedWhileDataFlowsEndsBothBridgesWithAnUnbrokenPrefix) {
  StreamHarness h;
  const std::string id = h.CreateStream();
  BridgeStream alpha(h.alpha(), id);
  ASSERT_TRUE(h.WaitForJoin(kAlpha, id));
  BridgeStream beta(h.beta(), id);
  // Alpha writes this over and over until its call ends.
  const std::string pattern = PatternBytes(4 << 20, 'a');
  constexpr std::size_t kChunk = 16 << 10;

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::size_t offset = 0; !stop; offset = (offset + kChunk) % pattern.size()) {
      if (!alpha.Write(pattern.substr(offset, kChunk))) break;
    }
  });
  std::string received;
  while (received.size() < (1u << 20)) {
    auto data = beta.Next(kWait);
    if (!data) {
      ADD_FAILURE() << "stalled after " << received.size();
      break;
    }
    received += data->payload();
  }
  EXPECT_TRUE(h.WaitForDeletionListeners(2));
  EXPECT_TRUE(testplugin::DeleteStream(h.alpha(), id).ok());

  // Each bridge forwards what is still on its way until its handle has drained the deleted stream,
  // which a quiet spell tells; beta keeps whatever arrives meanwhile.
  ASSERT_TRUE(StepUntil([&] { return Ended(alpha) && Ended(beta); }));
  while (auto data = beta.Next(kWait))
    received += data->payload();
  ExpectOK(beta.WaitEnd(kWait));
  ExpectOK(alpha.WaitEnd(kWait));
  stop = true;
  writer.join();

  for (std::size_t offset = 0; offset < received.size(); offset += kChunk) {
    ASSERT_TRUE(received.compare(offset, kChunk, pattern, offset % pattern.size(), kChunk) == 0)
        << "not what alpha sent from byte " << offset;
  }
  EXPECT_THAT(h.CleanupReasons(StreamHarness::kBetaID), Contains("bridge_handle_closed"));
}

// A plugin that half-closes and deletes the stream at once, while its peer has not read yet:
// everything it sent up to its half-close still reaches the peer.
//
// The agent takes all three megabytes ahead (a window of 8 MiB), while the pair socket's queue and
// what beta's bridge holds for beta take less than one: alpha's bridge waits on the full queue with
// the rest still to forward when its handle, draining the deleted stream, ends its quiet spell, and
// goes on with the tail alone.
TEST_F(StreamBridgeTest, TheTailBeforeAHalfCloseSurvivesTheStreamsDeletion) {
  StreamHarnessOptions options;
  options.fixed_windows = 8 << 20;
  // Beta's handle drains for a longer spell, so that ending alpha's spell ends only alpha's.
  options.beta_service = options.service;
  options.beta_service->stream_bridge.handle.drain_quiet = 1s;
  StreamHarness h(options);
  const std::string id = h.CreateStream();
  BridgeStream alpha(h.alpha(), id);
  ASSERT_TRUE(h.WaitForJoin(kAlpha, id));
  BridgeStream beta(h.beta(), id);
  const std::string sent = PatternBytes(3 << 20, 'a');
  constexpr std::size_t kChunk = 4096;

  beta.PauseReading(true);
  ASSERT_TRUE(h.WaitForDeletionListeners(2));
  for (std::size_t offset = 0; offset < sent.size(); offset += kChunk) {
    const bool last = offset + kChunk >= sent.size();
    ASSERT_TRUE(alpha.Write(sent.substr(offset, kChunk), last));
  }
  // The plugin considers its part done and ends the stream.
  EXPECT_TRUE(testplugin::DeleteStream(h.alpha(), id).ok());
  ASSERT_TRUE(h.WaitForRecords("received stream deletion event, closing wrapper", 2));
  const auto quiet = options.service.stream_bridge.handle.drain_quiet;
  ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + quiet));
  Advance(quiet);
  ASSERT_TRUE(h.WaitForRecord("stream bridge forwarding task ended cleanly"));
  EXPECT_TRUE(h.RecordsOf("stream receive direction closed by end_of_send flag").empty())
      << "alpha's end was forwarded before the tail";
  beta.PauseReading(false);

  auto received = beta.ReadUntilEndOfSend(20s);
  ASSERT_TRUE(received) << "the end of alpha's data never arrived";
  EXPECT_EQ(received->size(), sent.size());
  EXPECT_TRUE(*received == sent);
  // Beta's handle drains the deleted stream until it has been quiet for a spell, which only the
  // clock ends.
  ASSERT_TRUE(clock().AdvanceUntil([&] { return Ended(alpha) && Ended(beta); }, 1s));
  ExpectOK(alpha.WaitEnd(kWait));
  ExpectOK(beta.WaitEnd(kWait));
  EXPECT_TRUE(h.RecordsOf("stream bridge tail not forwarded within timeout").empty());
}

// A plugin that half-closes while the peer's queue is full, and then deletes the stream: the
// bridge is still forwarding the plugin's end while it waits for room, so the plugin's quiet spell
// does not end the tail, and the peer that reads within the tail's bound gets the end too.
TEST_F(StreamBridgeTest, AHalfCloseWaitingForRoomSurvivesTheStreamsDeletion) {
  StreamHarness h;
  const std::string id = h.CreateStream();
  BridgeStream alpha(h.alpha(), id);
  ASSERT_TRUE(h.WaitForRecord("successfully listening on pair socket"));
  RawPeer peer(h.bus(), id);
  ASSERT_TRUE(h.WaitForDeletionListeners(1));
  // As many as the peer's pair queue holds while it reads nothing: the half-close waits for room.
  constexpr int kQueueLength = 128;
  const std::string data_frame(1, '\x00');
  std::vector<std::string> expected;
  for (int i = 0; i < kQueueLength; ++i) {
    const std::string payload = "m" + std::to_string(i);
    ASSERT_TRUE(alpha.Write(payload));
    expected.push_back(data_frame + payload);
  }
  expected.push_back("\x01");
  alpha.CloseSend();
  ASSERT_TRUE(h.WaitForRecord("stream receive finished (client half-closed)"));

  EXPECT_TRUE(testplugin::DeleteStream(h.alpha(), id).ok());
  ASSERT_TRUE(h.WaitForRecords("received stream deletion event, closing wrapper", 1));
  const auto quiet = StreamHarnessOptions::FastBridges().stream_bridge.handle.drain_quiet;
  ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + quiet));
  Advance(quiet);
  ASSERT_TRUE(h.WaitForRecord("stream bridge forwarding task ended cleanly"));
  // Well past the plugin's quiet spell, and within the tail's bound.
  const auto later = clock().Now() + 3 * quiet;
  ASSERT_TRUE(StepUntil([&] { return Ended(alpha) || clock().Now() >= later; }));
  ASSERT_FALSE(Ended(alpha)) << "the bridge ended before it could forward the plugin's end";

  std::vector<std::string> received;
  for (std::size_t i = 0; i < expected.size(); ++i)
    received.push_back(peer.Receive());
  EXPECT_EQ(received, expected);
  ExpectOK(alpha.WaitEnd(kWait));
  EXPECT_TRUE(h.RecordsOf("stream bridge tail not forwarded within timeout").empty());
}

TEST_F(StreamBridgeTest, AMalformedPeerFrameEndsTheBridgeWithItsDecodeError) {
  const struct {
    std::string frame;
    std::string error;
  } cases[] = {
      {std::string("\x01\x00", 2), "half-close bridge frame carries 1 unexpected payload bytes"},
      {"\x02", "unknown bridge frame type 0x02"},
      {"", "empty bridge frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    StreamHarness h;
    const std::string id = h.CreateStream();
    BridgeStream alpha(h.alpha(), id);
    ASSERT_TRUE(h.WaitForRecord("successfully listening on pair socket"));
    RawPeer peer(h.bus(), id);
    peer.Send(std::string("\x00", 1) + "fine");
    peer.Send(c.frame);

    auto data = alpha.Next(kWait);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->payload(), "fine");
    ExpectStatus(alpha.WaitEnd(kWait), grpc::StatusCode::INTERNAL,
                 "stream bridge error: stream frame decode error: " + c.error);
    EXPECT_THAT(h.CleanupReasons(StreamHarness::kAlphaID), Contains("bridge_frame_decode_error"));
  }
}

TEST_F(StreamBridgeTest, WhatThePeerSendsAfterItsHalfCloseIsDropped) {
  StreamHarness h;
  const std::string id = h.CreateStream();
  BridgeStream alpha(h.alpha(), id);
  ASSERT_TRUE(h.WaitForRecord("successfully listening on pair socket"));
  RawPeer peer(h.bus(), id);
  peer.Send(std::string("\x00", 1) + "data");
  peer.Send("\x01");
  peer.Send("\x01");
  peer.Send(std::string("\x00", 1) + "abc");

  auto data = alpha.Next(kWait);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload(), "data");
  auto end = alpha.Next(kWait);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->end_of_send());
  ASSERT_TRUE(h.WaitForRecord("dropping stream data received after peer half-close"));
  EXPECT_THAT(h.RecordsOf("dropping duplicate peer half-close frame"), SizeIs(1));
  EXPECT_EQ(Harness::Attr(h.RecordsOf("dropping stream data received after peer half-close")[0],
                          "payload_size"),
            "3");

  // The plugin's own end frames follow, and both directions closed ends the call.
  ASSERT_TRUE(alpha.Write("x", /*end_of_send=*/true));
  EXPECT_EQ(peer.Receive(), std::string("\x00", 1) + "x");
  EXPECT_EQ(peer.Receive(), "\x01");
  ExpectOK(alpha.WaitEnd(kWait));
  // The call has ended: nothing more is on the way.
  EXPECT_FALSE(alpha.Next(0ms));
}

// The peer reads nothing until the plugin has written more than the pair socket's queue holds:
// the bridge holds the rest back, and every message still reaches the peer once and in order,
// whichever way each went on (an empty payload and the end are the receive task's to forward).
TEST_F(StreamBridgeTest, APeerThatFallsBehindStillGetsEverythingInOrder) {
  StreamHarness h;
  const std::string id = h.CreateStream();
  BridgeStream alpha(h.alpha(), id);
  ASSERT_TRUE(h.WaitForRecord("successfully listening on pair socket"));
  RawPeer peer(h.bus(), id);
  const std::string data_frame(1, '\x00');
  std::vector<std::string> expected;
  for (int i = 0; i < 600; ++i) {
    const std::string payload = i == 300 ? "" : "m" + std::to_string(i);
    ASSERT_TRUE(alpha.Write(payload));
    expected.push_back(data_frame + payload);
  }
  ASSERT_TRUE(alpha.Write("last", /*end_of_send=*/true));
  expected.push_back(data_frame + "last");
  expected.push_back("\x01");

  std::vector<std::string> received;
  for (std::size_t i = 0; i < expected.size(); ++i)
    received.push_back(peer.Receive());
  EXPECT_EQ(received, expected);
  // Written once the bridge has nothing left to forward: dropped all the same.
  ASSERT_TRUE(alpha.Write("late"));
  ASSERT_TRUE(h.WaitForRecord("dropping stream data received after end_of_send"));
  peer.Send("\x01");
  ExpectOK(alpha.WaitEnd(kWait));
}

// A plugin that stops reading fills what the agent holds for it and then the pair socket's
// queue: the peer's sender is held back there, and nothing is lost or reordered once the plugin
// reads again.
//
// On the real clock: a sender held back is one whose send the agent does not take within half a
// second of real time, which only the real transport tells from a send that waits a moment for a
// write to complete. On a slow machine a send given up on early only ends the flood sooner; what
// is asserted holds as long as the bridge has begun to take messages within that half second.
TEST(StreamBridgeRealTimeTest, APluginThatStopsReadingHoldsThePeersSenderBack) {
  StreamHarness h;
  const std::string id = h.CreateStream();
  BridgeStream alpha(h.alpha(), id);
  alpha.PauseReading(true);
  ASSERT_TRUE(h.WaitForRecord("successfully listening on pair socket"));
  RawPeer peer(h.bus(), id);
  // Far more than the agent's queue for the plugin, the pair queue and the transport's windows
  // hold together.
  constexpr int kBound = 1000;
  const auto payload = [](int i) { return std::to_string(i) + std::string(64 * 1024, 'p'); };
  int sent = 0;
  for (; sent < kBound; ++sent) {
    auto result = peer.SendWithin(std::string(1, '\x00') + payload(sent), 500ms);
    if (!result) {
      EXPECT_TRUE(base::Is(result.error(), bus::socket::ErrSendTimeout))
          << result.error().Message();
      break;
    }
  }
  ASSERT_LT(sent, kBound) << "the agent took everything the peer sent";
  EXPECT_GT(sent, 128) << "the pair queue alone holds 128";

  alpha.PauseReading(false);
  for (int i = 0; i < sent; ++i) {
    auto data = alpha.Next(kWait);
    ASSERT_TRUE(data) << "message " << i;
    ASSERT_EQ(data->payload(), payload(i));
  }
  peer.Send("\x01");
  auto end = alpha.Next(kWait);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->end_of_send());
  EXPECT_EQ(end->payload(), "");
  ASSERT_TRUE(alpha.Write("x", /*end_of_send=*/true));
  EXPECT_EQ(peer.Receive(), std::string("\x00", 1) + "x");
  EXPECT_EQ(peer.Receive(), "\x01");
  ExpectOK(alpha.WaitEnd(kWait));
}

TEST_F(StreamBridgeTest, CallsRefusedBeforeTheStreamIsJoined) {
  StreamHarness h;
  const std::string joined = h.CreateStream();
  ASSERT_TRUE(testplugin::ConnectParticipant(h.beta(), joined).ok());
  const struct {
    const char* name;
    std::optional<std::string> stream_id;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"no stream id", std::nullopt, grpc::StatusCode::INVALID_ARGUMENT,
       "missing 'x-plugin-stream-id' metadata header"},
      {"empty stream id", "", grpc::StatusCode::INVALID_ARGUMENT,
       "metadata header 'x-plugin-stream-id' cannot be empty"},
      {"unknown stream", "00000000-0000-4000-8000-000000000000", grpc::StatusCode::INTERNAL,
       "failed to establish stream connection"},
      // beta's role was taken by its ConnectParticipant.
      {"role already taken", joined, grpc::StatusCode::INTERNAL,
       "failed to establish stream connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeStream beta(h.beta(), c.stream_id);
    ExpectStatus(beta.WaitEnd(kWait), c.code, c.message);
  }
  // Nothing was established, so no bridge asked for a deletion.
  EXPECT_TRUE(h.CleanupReasons(StreamHarness::kBetaID).empty());

  h.beta().PresentSecrets({"wrong"});
  BridgeStream unauthenticated(h.beta(), joined);
  ExpectStatus(unauthenticated.WaitEnd(kWait), grpc::StatusCode::UNAUTHENTICATED,
               "invalid instance secret");
  EXPECT_THAT(h.RecordsOf("stream bridge authentication rejected"), SizeIs(1));
}

TEST_F(StreamBridgeTest, StoppingAServiceOrCancellingACallEndsBothBridges) {
  const struct {
    const char* name;
    bool stop_service;
    grpc::StatusCode alpha_code;
    std::string alpha_reason;
  } cases[] = {
      {"service stopped", true, grpc::StatusCode::CANCELLED, "bridge_server_stopping"},
      {"call cancelled", false, grpc::StatusCode::CANCELLED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamHarness h;
    const std::string id = h.CreateStream();
    BridgeStream alpha(h.alpha(), id);
    ASSERT_TRUE(h.WaitForJoin(kAlpha, id));
    BridgeStream beta(h.beta(), id);
    ASSERT_TRUE(alpha.Write("hello"));
    auto data = beta.Next(kWait);
    ASSERT_TRUE(data);
    ASSERT_TRUE(h.WaitForDeletionListeners(2));

    if (c.stop_service) {
      h.service(0).Stop();
      ExpectStatus(alpha.WaitEnd(kWait), grpc::StatusCode::CANCELLED, "server stopping");
      EXPECT_THAT(h.CleanupReasons(StreamHarness::kAlphaID), Contains(c.alpha_reason));
    } else {
      alpha.Cancel();
      auto ended = alpha.WaitEnd(kWait);
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->error_code(), c.alpha_code);
    }
    // The stream is deleted under beta, whose bridge ends cleanly once its handle has drained it.
    ASSERT_TRUE(StepUntil([&] { return Ended(beta); }));
    ExpectOK(beta.WaitEnd(kWait));
    EXPECT_THAT(h.CleanupReasons(StreamHarness::kBetaID), Contains("bridge_handle_closed"));
  }
}

TEST(StreamCallsTest, TheControllerAssignsRolesAndRefusesASecondJoin) {
  StreamHarness h(StreamHarnessOptions{}, 3);
  const std::string id = h.CreateStream();

  pb::ConnectParticipantResponse creator;
  ASSERT_TRUE(testplugin::ConnectParticipant(h.alpha(), id, &creator).ok());
  EXPECT_EQ(creator.role(), "listen");
  EXPECT_THAT(creator.address(), ::testing::StartsWith("inproc://"));
  pb::ConnectParticipantResponse other;
  ASSERT_TRUE(testplugin::ConnectParticipant(h.beta(), id, &other).ok());
  EXPECT_EQ(other.role(), "dial");
  EXPECT_EQ(other.address(), creator.address());

  pb::ConnectParticipantResponse ignored;
  auto again = testplugin::ConnectParticipant(h.beta(), id, &ignored);
  EXPECT_EQ(again.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(again.error_message(),
            "stream role already filled: dialer role already provided for stream " + id);
  auto third = testplugin::ConnectParticipant(h.gamma(), id, &ignored);
  EXPECT_EQ(third.error_code(), grpc::StatusCode::FAILED_PRECONDITION);

  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  auto missing = testplugin::ConnectParticipant(h.gamma(), unknown, &ignored);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "stream " + unknown + " not found");

  // Gamma has no part in the stream: the controller does not let it end the stream of the
  // other two.
  auto foreign = testplugin::DeleteStream(h.gamma(), id);
  EXPECT_EQ(foreign.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(foreign.error_message(), HasSubstr("stream deletion failed: "));
  EXPECT_EQ(testplugin::ConnectParticipant(h.alpha(), id, &ignored).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
  // A participant deletes it; deleting a stream that no longer exists still succeeds.
  EXPECT_TRUE(testplugin::DeleteStream(h.beta(), id).ok());
  EXPECT_TRUE(testplugin::DeleteStream(h.gamma(), id).ok());
  EXPECT_EQ(testplugin::ConnectParticipant(h.alpha(), id, &ignored).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

}  // namespace
}  // namespace belmoric::plugin_host::testing
