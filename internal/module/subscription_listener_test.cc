#include "internal/module/subscription_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/signal.h"
#include "internal/module/testing/module_testing.h"

namespace belmoric::module {
namespace {

using namespace std::chrono_literals;

class Received {
 public:
  void Add(const bus::socket::Message& frame) {
    std::lock_guard lock(mu_);
    frames_.push_back(frame.ToString());
    if (frames_.size() >= expected_) done_.Close();
  }
  void Expect(std::size_t count) { expected_ = count; }
  bool Wait() { return done_.WaitFor(5s); }
  std::vector<std::string> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> frames_;
  std::size_t expected_ = 1;
  base::Signal done_;
};

TEST(SubscriptionListenerTest, DeliversMatchingFramesUntilStopped) {
  auto bus = testing::NewTestBus();
  ASSERT_TRUE(bus);
  auto socket = OpenSubscription(*bus, "plugin.v1.event", {"ready.database"}, 50ms,
                                 "subscribe failed", "configure failed");
  ASSERT_TRUE(socket) << socket.error().Message();

  Received received;
  received.Expect(2);
  SubscriptionListener listener(
      "test-listener", base::Context::Background(), *socket,
      [&](const bus::socket::Message& frame) { received.Add(frame); },
      logging::NewModuleLogger("test"));

  // Receives time out several times before the publications: the listener must keep going.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(bus->Publish("plugin.v1.event", "ready.api-gateway.x1", "core", {}, ""));
  ASSERT_TRUE(bus->Publish("plugin.v1.event", "ready.database.a1", "core", {}, ""));
  ASSERT_TRUE(bus->Publish("plugin.v1.event", "ready.database.b2", "core", {}, ""));
  ASSERT_TRUE(received.Wait());
  listener.Stop();

  auto frames = received.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].starts_with("ready.database.a1\n"));
  EXPECT_TRUE(frames[1].starts_with("ready.database.b2\n"));
  // The listener owns the socket: stopping it closed the socket.
  EXPECT_FALSE((*socket)->Close());
}

TEST(SubscriptionListenerTest, EndsWhenContextIsCancelled) {
  auto bus = testing::NewTestBus();
  ASSERT_TRUE(bus);
  auto socket = OpenSubscription(*bus, "plugin.v1.event", {}, 20ms, "subscribe", "configure");
  ASSERT_TRUE(socket);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());

  // The context ends on the listener's own task, while it handles a frame: the loop's next look
  // at the context is certain to see it, whatever the scheduling.
  Received received;
  SubscriptionListener listener(
      "test-listener", ctx, *socket,
      [&, cancel = cancel](const bus::socket::Message& frame) {
        cancel();
        received.Add(frame);
      },
      logging::NewModuleLogger("test"));
  ASSERT_TRUE(bus->Publish("plugin.v1.event", "first", "core", {}, ""));
  ASSERT_TRUE(received.Wait());
  ASSERT_TRUE(bus->Publish("plugin.v1.event", "late", "core", {}, ""));
  // Several polls long: time for a listener that kept going to take the late frame.
  std::this_thread::sleep_for(200ms);
  auto frames = received.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].starts_with("first\n"));
  listener.Stop();
}

TEST(OpenSubscriptionTest, WrapsSubscribeFailure) {
  auto bus = testing::NewTestBus();
  ASSERT_TRUE(bus);
  ASSERT_TRUE(bus->Serve("plugin.v1.control", [](auto&&...) { return core::RpcReply{}; }));

  auto socket = OpenSubscription(*bus, "plugin.v1.control", {"x"}, 1s,
                                 "failed to subscribe to database ready event", "configure");
  ASSERT_FALSE(socket);
  EXPECT_THAT(socket.error().Message(),
              ::testing::StartsWith("failed to subscribe to database ready event: operation "
                                    "requires pattern 'pubsub'"));
}

}  // namespace
}  // namespace belmoric::module
