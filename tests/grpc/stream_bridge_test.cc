// Data streams between two plugins end to end: the stream calls and the stream bridge of two
// plugin starts on one bus with the real streams controller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mono_clock.h"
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
// bridge, and writing raw frames on the stream's pair socket.
class RawPeer {
 public:
  RawPeer(core::MessageBus& bus, const std::string& stream_id) {
    core::RpcReply reply =
        bus.Request(std::string(core::kStreamControlExchange), "connect_participant",
                    "rawpeer.Tt1uU2vV", {{"stream_id", stream_id}}, "", 5s);
    EXPECT_TRUE(reply.ok()) << reply.error->Message();
    EXPECT_EQ(reply.metadata["role"], "dial");
    socket_ = bus::socket::NewPairSocket();
    for (int attempt = 0; attempt < 100 && !socket_->Dial(reply.metadata["address"]); ++attempt) {
      std::this_thread::sleep_for(10ms);
    }
    (void)socket_->SetOption(bus::socket::kOptionRecvDeadline, std::chrono::nanoseconds(5s));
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
    auto message = socket_->Recv();
    return message ? message->ToString() : "<" + message.error().Message() + ">";
  }

 private:
  bus::socket::SocketPtr socket_;
};

TEST(StreamBridgeTest, BridgesBeyondTheLimitAreRefusedUntilAnOpenOneEnds) {
  StreamHarnessOptions options;
  options.service.limits.max_stream_bridges = 2;
  StreamHarness h(options, 3);
  const std::string first = h.CreateStream();
  const std::string second = h.CreateStream();
  const std::string third = h.CreateStream();
  auto held = std::make_unique<BridgeStream>(h.alpha(), first);
  BridgeStream other(h.alpha(), second);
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
  // Another plugin's bridges are its own.
  BridgeStream third_peer(h.gamma(), third);

  held->Cancel();
  ASSERT_TRUE(held->WaitEnd(kWait));
  held.reset();
  // The place comes free once the bridge's teardown is over; until then a refusal comes at once.
  std::unique_ptr<BridgeStream> again;
  for (int attempt = 0; attempt < 20 && !again; ++attempt) {
    again = std::make_unique<BridgeStream>(h.alpha(), third);
    if (auto end = again->WaitEnd(1s)) {
      EXPECT_EQ(end->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      again.reset();
    }
  }
  ASSERT_TRUE(again) << "no place came free";
  ASSERT_TRUE(again->Write("to the third", true));
  EXPECT_EQ(third_peer.ReadUntilEndOfSend(kWait), "to the third");

  const auto records = h.RecordsOf("plugin call refused: limit reached");
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(Harness::Attr(records[0], "plugin_name"), "alpha");
  EXPECT_EQ(Harness::Attr(records[0], "limit"), "agent.plugin_limits.max_stream_bridges");
}

TEST(StreamBridgeTest, CarriesDataBothWaysWhicheverSideHalfClosesFirst) {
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

TEST(StreamBridgeTest, EmptyMessagesAndFlagsReachThePeerAsTheyWereSent) {
  StreamHarness h;
  const std::string id = h.CreateStream();
  BridgeStream alpha(h.alpha(), id);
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
  // Nothing was forwarded after the half-close: beta saw exactly three messages.
  EXPECT_FALSE(beta.Next(100ms));
}

TEST(StreamBridgeTest, MegabytesArriveCompleteAndInOrderBothWaysAtOnce) {
  StreamHarness h;
  const std::string id = h.CreateStream();
  BridgeStream alpha(h.alpha(), id);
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

TEST(StreamBridgeTest, AStreamDeletedWhileDataFlowsEndsBothBridgesWithAnUnbrokenPrefix) {
  StreamHarness h;
  const std::string id = h.CreateStream();
  BridgeStream alpha(h.alpha(), id);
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

// A plugin that half-closes and deletes the stream at once, while its peer is slow to read:
// everything it sent up to its half-close still reaches the peer.
TEST(StreamBridgeTest, TheTailBeforeAHalfCloseSurvivesTheStreamsDeletion) {
  StreamHarnessOptions options;
  options.service.stream_bridge.tail_timeout = 8s;
  options.service.stream_bridge.handle.drain_timeout = 10s;
  // After the deletion alpha's bridge takes alpha as done once no message has come from it for
  // this long, even though its last ones are still on the way; on a busy machine the gaps between
  // them exceed the 100 ms default, at times by more than a second.
  options.service.stream_bridge.handle.drain_quiet = 3s;
  StreamHarness h(options);
  const std::string id = h.CreateStream();
  BridgeStream alpha(h.alpha(), id);
  BridgeStream beta(h.beta(), id);
  const std::string sent = PatternBytes(3 << 20, 'a');

  beta.PauseReading(true);
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      std::this_thread::sleep_for(20ms);
      beta.PauseReading(false);
      std::this_thread::sleep_for(1ms);
      beta.PauseReading(true);
    }
    beta.PauseReading(false);
  });
  ASSERT_TRUE(h.WaitForDeletionListeners(2));
  std::thread writer([&] {
    for (std::size_t offset = 0; offset < sent.size(); offset += 4096) {
      const bool last = offset + 4096 >= sent.size();
      if (!alpha.Write(sent.substr(offset, 4096), last)) return;
    }
    // The plugin considers its part done and ends the stream.
    EXPECT_TRUE(testplugin::DeleteStream(h.alpha(), id).ok());
  });
  writer.join();
  ASSERT_TRUE(h.WaitForRecord("received stream deletion event, closing wrapper"));
  std::this_thread::sleep_for(300ms);
  trickling = false;
  trickle.join();

  auto received = beta.ReadUntilEndOfSend(20s);
  ASSERT_TRUE(received) << "the end of alpha's data never arrived";
  EXPECT_EQ(received->size(), sent.size());
  EXPECT_TRUE(*received == sent);
  ExpectOK(alpha.WaitEnd(kWait));
  ExpectOK(beta.WaitEnd(kWait));
  EXPECT_TRUE(h.RecordsOf("stream bridge tail not forwarded within timeout").empty());
}

TEST(StreamBridgeTest, AMalformedPeerFrameEndsTheBridgeWithItsDecodeError) {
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

TEST(StreamBridgeTest, WhatThePeerSendsAfterItsHalfCloseIsDropped) {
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
  EXPECT_FALSE(alpha.Next(100ms));
}

// The peer reads nothing until the plugin has written more than the pair socket's queue holds:
// the bridge holds the rest back, and every message still reaches the peer once and in order,
// whichever way each went on (an empty payload and the end are the receive task's to forward).
TEST(StreamBridgeTest, APeerThatFallsBehindStillGetsEverythingInOrder) {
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
TEST(StreamBridgeTest, APluginThatStopsReadingHoldsThePeersSenderBack) {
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

TEST(StreamBridgeTest, CallsRefusedBeforeTheStreamIsJoined) {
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

TEST(StreamBridgeTest, StoppingAServiceOrCancellingACallEndsBothBridges) {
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
    // The stream is deleted under beta, whose bridge ends cleanly.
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
