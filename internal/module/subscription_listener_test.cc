/*
 * Runs listeners over a bus of their own: a test opens a subscriber socket, hands it to a
 * SubscriptionListener and publishes frames, which Received collects on the listener's task before
 * waking the test's thread. The socket's Close then serves as a probe, as it fails once the
 * listener has closed the socket. The other tests need no listener and check the wrapping of a
 * refused subscription and the topic filter.
 */
#include "internal/module/subscription_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/core/exchanges.h"
#include "internal/module/testing/module_testing.h"

namespace belmoric::module {
namespace {

using namespace std::chrono_literals;

// Hands frames from the listener's task to the test's thread. Expect has to be called before the
// listener is built, because it writes expected_ without the lock while Add reads it on the other
// task.
class Received {
 public:
  void Add(const bus::socket::Message& frame) {
    base::MutexLock lock(mu_);
    frames_.push_back(frame.ToString());
    // With expected_ at 2 the first frame leaves the signal open and the second closes it. A
    // surplus frame is still recorded, so it shows in the size of Frames().
    if (frames_.size() >= expected_) done_.Close();
  }
  void Expect(std::size_t count) { expected_ = count; }
  bool Wait() { return done_.WaitFor(5s); }
  std::vector<std::string> Frames() {
    base::MutexLock lock(mu_);
    return frames_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> frames_;
  std::size_t expected_ = 1;
  base::Signal done_;
};

TEST(SubscriptionListenerTest, DeliversMatchingFramesUntilStopped) {
  auto bus = testing::NewTestBus();
  ASSERT_TRUE(bus);
  auto socket = OpenSubscription(*bus, std::string(core::kPluginEventExchange), {"ready.database"},
                                 "subscribe failed");
  ASSERT_TRUE(socket) << socket.error().Message();

  Received received;
  received.Expect(2);
  SubscriptionListener listener(
      "test-listener", base::Context::Background(), *socket,
      [&](const bus::socket::Message& frame) { received.Add(frame); },
      logging::NewModuleLogger("test"));

  // Goes out first on purpose: if the prefix let it through, it would become frames[0] and fail
  // the check below.
  ASSERT_TRUE(bus->Publish(std::string(core::kPluginEventExchange), "ready.api-gateway.x1", "core",
                           {}, ""));
  ASSERT_TRUE(
      bus->Publish(std::string(core::kPluginEventExchange), "ready.database.a1", "core", {}, ""));
  ASSERT_TRUE(
      bus->Publish(std::string(core::kPluginEventExchange), "ready.database.b2", "core", {}, ""));
  ASSERT_TRUE(received.Wait());
  // Joins the listener's task, so no Add can run after it and the socket is closed by the time it
  // is probed.
  listener.Stop();

  auto frames = received.Frames();
  ASSERT_EQ(frames.size(), 2u);
  // The newline that ends the topic is part of the match; without it "ready.database.a10" would
  // pass as well.
  EXPECT_TRUE(frames[0].starts_with("ready.database.a1\n"));
  EXPECT_TRUE(frames[1].starts_with("ready.database.b2\n"));
  // The listener owns the socket: stopping it closed the socket.
  EXPECT_FALSE((*socket)->Close());
}

TEST(SubscriptionListenerTest, EndsWhenContextIsCancelled) {
  auto bus = testing::NewTestBus();
  ASSERT_TRUE(bus);
  // An empty prefix list subscribes to every topic, so "late" would reach the handler if the
  // socket were still open.
  auto socket = OpenSubscription(*bus, std::string(core::kPluginEventExchange), {}, "subscribe");
  ASSERT_TRUE(socket);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());

  // The context ends on the listener's own task, while it handles a frame: by the time the
  // handler returns, the end of the context has closed the socket, whatever the scheduling.
  Received received;
  SubscriptionListener listener(
      "test-listener", ctx, *socket,
      [&, cancel = cancel](const bus::socket::Message& frame) {
        // Cancelled before Add, because Add wakes the test: the other way round "late" could be
        // published while the context still runs.
        cancel();
        received.Add(frame);
      },
      logging::NewModuleLogger("test"));
  ASSERT_TRUE(bus->Publish(std::string(core::kPluginEventExchange), "first", "core", {}, ""));
  ASSERT_TRUE(received.Wait());
  ASSERT_TRUE(bus->Publish(std::string(core::kPluginEventExchange), "late", "core", {}, ""));
  // Closed already, before Stop: the end of the context closed it.
  EXPECT_FALSE((*socket)->Close());
  listener.Stop();
  auto frames = received.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].starts_with("first\n"));
}

TEST(OpenSubscriptionTest, WrapsSubscribeFailure) {
  auto bus = testing::NewTestBus();
  ASSERT_TRUE(bus);
  // Serving the exchange first ties it to request and reply, so the subscription is refused for
  // its pattern.
  ASSERT_TRUE(bus->Serve(std::string(core::kPluginControlExchange),
                         [](auto&&...) { return core::RpcReply{}; }));

  auto socket = OpenSubscription(*bus, std::string(core::kPluginControlExchange), {"x"},
                                 "failed to subscribe to database ready event");
  ASSERT_FALSE(socket);
  EXPECT_THAT(socket.error().Message(),
              ::testing::StartsWith("failed to subscribe to database ready event: operation "
                                    "requires pattern 'pubsub'"));
}

TEST(DatabaseReadyTopicTest, OnlyAnInstanceOfTheDatabasePluginItselfIsReady) {
  // The accepted identities hold letters, digits, "_" and "-". Refused are a missing or empty
  // identity, a longer plugin name, a further dot and a slash.
  const struct {
    std::string_view topic;
    bool ready;
  } cases[] = {
      {"ready.database.Ab12Cd34", true},   {"ready.database.x_1-y", true},
      {"ready.database", false},           {"ready.database.", false},
      {"ready.database_backup.a1", false}, {"ready.databases.a1", false},
      {"ready.database.a1.b2", false},     {"ready.database.a/1", false},
      {"ready.api-gateway.a1", false},     {"startfailed.database.a1", false},
      {"readydatabase.a1", false},         {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsDatabaseReadyTopic(c.topic), c.ready) << c.topic;
}

}  // namespace
}  // namespace belmoric::module
