// Handles against the real streams controller: roles, activation, pings that keep a stream alive,
// and deletions that end both ends without losing what was already sent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/simulated_clock.h"
#include "internal/bus/socket/errors.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/streams_controller/streams_controller.h"
#include "internal/streamutil/protocol.h"
#include "internal/streamutil/registry.h"
#include "internal/streamutil/setup.h"
#include "internal/streamutil/wrapper.h"

namespace belmoric::streamutil {
namespace {

using namespace std::chrono_literals;
using module::testing::Frame;
using module::testing::NextFrame;
using ::testing::HasSubstr;

constexpr char kCreator[] = "alpha.a1b2c3d4";
constexpr char kPeer[] = "beta.e5f6g7h8";

const base::Context kNoContext = base::Context::Background();

// A message that names its place in the sequence and fills the rest with a pattern of it.
std::string Numbered(int i, std::size_t size) {
  std::string text = std::to_string(i) + ":";
  text.resize(std::max(size, text.size()), static_cast<char>('a' + i % 26));
  return text;
}

// The controller's and the handles' production timings, on a simulated clock.
class ControllerStreamTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  void SetUp() override {
    bus_ = module::testing::NewTestBus();
    ASSERT_TRUE(bus_);
    auto events = bus_->Subscribe(std::string(kEventExchange), {"activated.", "deleted."});
    ASSERT_TRUE(events);
    events_ = *events;
    controller_ = std::make_shared<streams_controller::StreamsController>();
    ASSERT_TRUE(controller_->Start(kNoContext, controller_->Name(), bus_, nullptr, nullptr));
  }

  // Joined handles are registered, and would outlive the test and its clock unless closed.
  void TearDown() override {
    for (const StreamHandle& handle : joined_)
      (void)handle->Close();
    EXPECT_TRUE(controller_->Stop());
  }

  // Moves the clock in steps of 5 s. After each, both pingers and the monitor are armed again,
  // and the controller has taken in every ping sent so far: its answer to a ping for a stream it
  // does not know comes after them.
  void AdvanceSettled(std::chrono::nanoseconds total) {
    for (std::chrono::nanoseconds moved{}; moved < total; moved += 5s) {
      Advance(5s);
      ASSERT_TRUE(clock().WaitForPending(3));
      const std::string probe = "probe-" + std::to_string(++probes_);
      ASSERT_TRUE(
          bus_->Publish(std::string(kEventExchange), "ping.listen." + probe, kCreator, {}, ""));
      auto answer = NextFrame(*events_);
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->topic, "deleted." + probe) << "the stream ended while both ends pinged";
    }
  }

  std::string Create() {
    auto reply = bus_->Request(std::string(kControlExchange), "create", kCreator, {}, "", 2s);
    EXPECT_TRUE(reply.ok());
    return reply.metadata["stream_id"];
  }

  base::Result<StreamHandle> Join(const std::string& stream_id, const std::string& participant) {
    auto handle = EstablishAndRegisterHandle(kNoContext, bus_, logging::Default(),
                                             logging::Default(), stream_id, options_, participant);
    if (handle) joined_.push_back(*handle);
    return handle;
  }

  // A receive on a deleted stream with nothing queued: it waits for the quiet spell after it has
  // seen the deletion, which the clock then passes.
  base::Result<bus::socket::Message> ReceiveAfterQuietSpell(WrappedStreamSocket& handle) {
    std::optional<base::Result<bus::socket::Message>> end;
    std::thread receiver([&] { end = handle.Receive(kNoContext, 3s); });
    EXPECT_TRUE(clock().WaitForDeadline(clock().Now() + options_.drain_quiet));
    Advance(options_.drain_quiet);
    receiver.join();
    return std::move(*end);
  }

  module::testing::LogCapture logs_;
  std::shared_ptr<core::MessageBus> bus_;
  bus::socket::SocketPtr events_;
  std::shared_ptr<streams_controller::StreamsController> controller_;
  HandleOptions options_;
  int probes_ = 0;
  std::vector<StreamHandle> joined_;
};

TEST_F(ControllerStreamTest, PeersExchangeDataAndTheClosersTailOutlivesTheDeletion) {
  const std::string id = Create();
  auto creator = Join(id, kCreator);
  ASSERT_TRUE(creator) << creator.error().Message();
  auto peer = Join(id, kPeer);
  ASSERT_TRUE(peer) << peer.error().Message();
  EXPECT_EQ((*creator)->role(), "listen");
  EXPECT_EQ((*peer)->role(), "dial");
  auto activated = NextFrame(*events_);
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->topic, "activated." + id);

  // Two megabytes in 512 messages each way.
  constexpr int kMessages = 512;
  constexpr std::size_t kSize = 4096;
  auto pump = [](const StreamHandle& from, const StreamHandle& to) {
    std::thread sender([&] {
      for (int i = 0; i < kMessages; ++i) {
        ASSERT_TRUE(from->Send(kNoContext, Numbered(i, kSize), 0ns));
      }
    });
    for (int i = 0; i < kMessages; ++i) {
      auto message = to->Receive(kNoContext, 2s);
      ASSERT_TRUE(message) << "message " << i << ": " << message.error().Message();
      ASSERT_EQ(message->view(), Numbered(i, kSize));
    }
    sender.join();
  };
  std::thread upstream([&] { pump(*peer, *creator); });
  pump(*creator, *peer);
  upstream.join();
  // A minute, longer than the 45 s staleness limit: the stream lives on the handles' pings alone.
  ASSERT_TRUE(clock().WaitForPending(3));
  AdvanceSettled(60s);
  EXPECT_TRUE(module::testing::NothingQueued(*events_))
      << "the stream ended while both ends pinged";

  // The peer's last words are queued at the creator when the peer closes and deletes the stream.
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE((*peer)->Send(kNoContext, Numbered(i, 100), 0ns));
  ASSERT_TRUE((*peer)->Close());
  auto deleted = NextFrame(*events_);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->topic, "deleted." + id);
  EXPECT_THAT(deleted->envelope.payload(), HasSubstr(R"("reason":"requested_by_beta.e5f6g7h8")"));

  for (int i = 0; i < 50; ++i) {
    auto message = (*creator)->Receive(kNoContext, 2s);
    ASSERT_TRUE(message) << "tail message " << i << ": " << message.error().Message();
    EXPECT_EQ(message->view(), Numbered(i, 100));
  }
  auto end = ReceiveAfterQuietSpell(**creator);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), bus::socket::ErrClosed)) << end.error().Message();
  ASSERT_TRUE((*creator)->Close());
  EXPECT_EQ(FindStreamHandle(id, kCreator), nullptr);
  EXPECT_EQ(FindStreamHandle(id, kPeer), nullptr);
  // Both ends' delete requests are answered; the stream was deleted once. A ping the creator sent
  // before it saw the deletion may still make the controller repeat that the stream is gone.
  while (auto queued = events_->TryRecv()) {
    auto repeated = bus::v1::ParseFrame(*queued);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->topic, "deleted." + id);
    EXPECT_THAT(repeated->envelope.payload(), HasSubstr(R"("reason":"untracked_on_ping")"));
  }
}

TEST_F(ControllerStreamTest, SecondJoinForATakenRoleIsRefused) {
  const std::string id = Create();
  auto creator = Join(id, kCreator);
  ASSERT_TRUE(creator) << creator.error().Message();
  auto again = Join(id, kCreator);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "controller rejected connect: listener role already provided for stream " + id);
  auto unknown = Join("no-such-stream", kPeer);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "controller rejected connect: stream context not found: no-such-stream");
  EXPECT_EQ(FindStreamHandle(id, kCreator), *creator);
}

// A handle whose stream the controller does not know (it restarted, or the deletion event was
// missed) hears of the deletion in answer to its pings and ends.
TEST_F(ControllerStreamTest, PingForAnUnknownStreamEndsTheHandle) {
  constexpr char kForgotten[] = "0f6c2e4a-7b1d-4e8f-9a3c-5d2b1e0f7a69";
  const std::string address = "inproc://controller-stream-test-forgotten";
  // The first ping's answer may reach the handle before the clock passes 15 s below: the drain
  // must outlast that, so that the end is reported by the receive's quiet spell.
  options_.drain_timeout = 1h;
  auto socket = bus::socket::NewPairSocket();
  ASSERT_TRUE(socket->Listen(address));
  auto handle = NewWrappedStreamSocket(socket, kForgotten, "listen", kCreator, logging::Default(),
                                       bus_, options_);
  ASSERT_TRUE(handle) << handle.error().Message();
  // The first ping may be answered before the deletion listener has subscribed; the one after it
  // cannot be.
  ASSERT_TRUE(logs_.WaitFor("subscribed to delete events"));
  Advance(15s);

  auto deleted = NextFrame(*events_);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->topic, std::string("deleted.") + kForgotten);
  EXPECT_THAT(deleted->envelope.payload(), HasSubstr(R"("reason":"untracked_on_ping")"));
  // The handle drains what was queued before it ends: nothing is, so its receive reports the end
  // once a quiet interval has passed after it saw the deletion.
  auto end = ReceiveAfterQuietSpell(**handle);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), bus::socket::ErrClosed)) << end.error().Message();
}

}  // namespace
}  // namespace belmoric::streamutil
