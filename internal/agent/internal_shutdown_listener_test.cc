/*
 * Checks the shutdown listener over an in-process publisher and subscriber pair, and the log
 * forwarder against a scripted bus. The listener tests run it in a task, publish a frame or close
 * the socket, and wait for the task to end before they look at the queue and the captured log.
 * Waiting first matters: until the task has ended, its log lines and its put into the queue may
 * still be to come.
 */
#include "internal/agent/internal_shutdown_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/message_bus_log_forwarder.h"
#include "internal/agent/test_support.h"
#include "internal/base/task_group.h"
#include "internal/bus/socket/options.h"
#include "internal/bus/v1/envelope/envelope.h"
#include "internal/core/exchanges.h"

namespace belmoric::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::LogCapture;

// Builds the bytes of a publication on the "shutdown" topic with an empty payload. The topic has
// to agree with the one ListenerTest subscribes to, or the frame would not get past the
// subscriber's filter.
std::string frame(std::string_view source, const core::Metadata& metadata) {
  return bus::v1::formatPublishMessage("shutdown", source, metadata, "").value();
}

TEST(InternalShutdownListenerTest, WhoAskedForTheShutdown) {
  struct Case {
    std::string name;
    std::string frame;
    std::string requester;
  };
  // The last two cases fail at different depths: one has the topic and nothing after it, the other
  // has bytes after the topic that do not form an envelope. Both must give "unknown" and not an
  // error.
  const std::vector<Case> cases = {
      {"triggered", frame("agent-core:agent-control", {{"triggered_by", "api-gateway.Ab12Cd34"}}),
       "agent-core:agent-control (triggered by: api-gateway.Ab12Cd34)"},
      {"no trigger", frame("agent-core:agent-control", {}), "agent-core:agent-control"},
      {"no envelope", "shutdown", "unknown"},
      {"envelope that does not decode", "shutdown\n\xff\xff\xff", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shutdownRequester(c.frame), c.requester) << c.name;
  }
}

// A publisher of the test's own, so that frames of any shape reach the listener.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter outlives the single test, so each fixture listens on an address of its own
    // within the process.
    static std::atomic<int> next = 0;
    const std::string address = "inproc://listener-test-" + std::to_string(++next);
    ASSERT_TRUE(publisher_->Listen(address));
    // A subscriber socket receives nothing until it has a subscription, so this comes before any
    // frame is sent.
    ASSERT_TRUE(subscriber_->SetOption(bus::socket::kOptionSubscribe, std::string(kShutdownTopic)));
    ASSERT_TRUE(subscriber_->Dial(address));
  }

  void StartListener() {
    tasks_.Go("listener", [this] { runInternalShutdownListener(*subscriber_, requests_); });
  }

  // Dialing attached the subscriber at once: one publication reaches it.
  void Deliver(const std::string& bytes) {
    ASSERT_TRUE(publisher_->Send(bus::socket::Message(bytes)));
  }

  // Members are destroyed in reverse order: tasks_ goes first, while the sockets and the queue
  // that the listener task refers to still exist.
  LogCapture logs_;
  bus::socket::SocketPtr publisher_ = bus::socket::NewPubSocket();
  bus::socket::SocketPtr subscriber_ = bus::socket::NewSubSocket();
  ShutdownRequestQueue requests_;
  base::TaskGroup tasks_;
};

TEST_F(ListenerTest, HandsOneRequestToTheMainTaskAndEnds) {
  StartListener();
  Deliver(frame("agent-core:agent-control", {{"triggered_by", "tester"}}));
  tasks_.Wait();

  // Ready() is closed once a request is queued, which is what the main task would see.
  EXPECT_TRUE(requests_.Ready().IsClosed());
  EXPECT_THAT(logs_.Messages("agent-core"),
              ElementsAre("internal shutdown listener: received shutdown request message",
                          "shutdown request received",
                          "internal shutdown listener: shutdown signal sent to main loop"));
  auto received = logs_.Find("shutdown request received");
  EXPECT_EQ(received->level, logging::kLevelInfo);
  EXPECT_EQ(*LogCapture::Attribute(*received, "source")->As<std::string>(),
            "agent-core:agent-control (triggered by: tester)");
}

TEST_F(ListenerTest, ARequestWhileOneIsQueuedIsDiscarded) {
  // Fills the queue beforehand and takes nothing out, so the listener's own TryPut is the one
  // refused.
  ASSERT_TRUE(requests_.TryPut());
  StartListener();
  Deliver(frame("someone", {}));
  tasks_.Wait();

  EXPECT_THAT(
      logs_.Messages("agent-core"),
      Contains("internal shutdown listener: shutdown already in progress, discarding signal"));
}

TEST_F(ListenerTest, EndsWhenItsSocketCloses) {
  StartListener();
  // The close may come before or after the listener starts to receive; either way it must end with
  // the same single log line.
  ASSERT_TRUE(subscriber_->Close());
  tasks_.Wait();

  // A closed socket is not a request to stop: the queue stays empty.
  EXPECT_FALSE(requests_.Ready().IsClosed());
  EXPECT_THAT(logs_.Messages("agent-core"),
              ElementsAre("internal shutdown listener: socket closed"));
}

TEST(MessageBusLogForwarderTest, OneRequestPerBatch) {
  // The scripted bus fails only the payload "refused", so one forwarder can show both outcomes.
  auto bus = std::make_shared<testing::ScriptedBus>([](const testing::ScriptedBus::Call& call) {
    core::RpcReply reply;
    if (call.payload == "refused") reply.error = base::Error("no collector");
    return reply;
  });
  messageBusLogForwarder forwarder(bus);

  EXPECT_TRUE(forwarder.ForwardLogBatch(R"({"logs":[],"source":"realtime"})"));
  auto failed = forwarder.ForwardLogBatch("refused");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no collector");

  auto calls = bus->Calls();
  // The failed batch counts as one call too: it is not sent a second time.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].exchange, std::string(core::kAgentLogsExchange));
  EXPECT_EQ(calls[0].method, "forward");
  EXPECT_EQ(calls[0].source, "agent");
  EXPECT_TRUE(calls[0].metadata.empty());
  EXPECT_EQ(calls[0].payload, R"({"logs":[],"source":"realtime"})");
  EXPECT_EQ(calls[0].timeout, 1s);
}

}  // namespace
}  // namespace belmoric::agent
