/*
 * Tests the bridge against a real message bus: prefix filtering and order, malformed frames,
 * throwing receivers, dropped frames, and Close in its various races. TappedBus sits between
 * bridge and bus to keep the sockets it hands out, so a test can check that they were closed, or
 * to feed in hand-written frames. Inbox collects what a receiver got and lets the test thread wait
 * for it. Since one task handles a subscription's frames in order, waiting for the last expected
 * message also shows that the earlier ones have been dealt with.
 */
#include "internal/configbridge/core_bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/socket/options.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/module/testing/module_testing.h"
#include "internal/rpc/fake_message_bus.h"

namespace belmoric::configbridge {
namespace {

using logging::testing::AttrText;
using logging::testing::RecordingHandler;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr std::string_view kSync = "config.v1.sync";

// The real bus, keeping every subscriber socket it hands out. With `raw` its subscribers dial a
// publisher of the test's own instead, which carries frames that the bus's Publish never writes.
class TappedBus final : public rpc::testing::ForwardingBus {
 public:
  explicit TappedBus(std::shared_ptr<core::MessageBus> inner, bool raw = false)
      : ForwardingBus(inner) {
    if (!raw) return;
    // The static counter gives each raw bus in the process its own address, so that two of them
    // never listen on the same one.
    static std::atomic<int> next{0};
    raw_address_ = "inproc://configbridge-test-raw-" + std::to_string(next++);
    raw_ = bus::socket::NewPubSocket();
    EXPECT_TRUE(raw_->Listen(raw_address_));
  }
  ~TappedBus() override {
    if (raw_) (void)raw_->Close();
  }

  base::Result<bus::socket::SocketPtr> Subscribe(
      const std::string& exchange, const std::vector<std::string>& prefixes) override {
    // In raw mode the exchange is ignored: the test's publisher stands for a single exchange, and
    // only the prefixes filter.
    base::Result<bus::socket::SocketPtr> socket =
        raw_ ? RawSubscriber(prefixes) : ForwardingBus::Subscribe(exchange, prefixes);
    if (socket) {
      base::MutexLock lock(mu_);
      // Only successful subscriptions are kept, so the size of the list tells how many sockets
      // were opened through this bus.
      handed_out_.push_back(*socket);
    }
    return socket;
  }

  void SendRaw(std::string frame) {
    // Needs a bus built with raw set, as raw_ is empty otherwise. A failed assertion marks the
    // test as failed but returns only from this helper, so the caller runs on.
    ASSERT_TRUE(raw_->Send(bus::socket::Message(std::move(frame))));
  }

  std::vector<bus::socket::SocketPtr> HandedOut() const {
    base::MutexLock lock(mu_);
    return handed_out_;
  }

 private:
  base::Result<bus::socket::SocketPtr> RawSubscriber(const std::vector<std::string>& prefixes) {
    auto socket = bus::socket::NewSubSocket();
    for (const auto& prefix : prefixes) {
      // The filters are set before the dial, so the socket is never connected without them.
      if (auto set = socket->SetOption(bus::socket::kOptionSubscribe, prefix); !set) {
        return base::Fail(set.error());
      }
    }
    if (auto dialed = socket->Dial(raw_address_); !dialed) return base::Fail(dialed.error());
    return socket;
  }

  std::string raw_address_;
  bus::socket::SocketPtr raw_;
  mutable base::Mutex mu_;
  std::vector<bus::socket::SocketPtr> handed_out_;
};

bool IsClosed(bus::socket::Socket& socket) {
  auto received = socket.TryRecv();
  // A failed receive is not enough, as it may have other causes; only ErrClosed counts as closed.
  // On an open socket with a waiting frame this call would take that frame.
  return !received && base::Is(received.error(), bus::socket::ErrClosed);
}

// What a receiver was called with, in order, and a wait for it.
class Inbox {
 public:
  // The returned function holds a plain pointer to this Inbox, which therefore has to stay alive
  // until the bridge's receive tasks have ended.
  configsync::Receiver Receiver() {
    return [this](const std::string& topic, const std::string& payload) {
      {
        base::MutexLock lock(mu_);
        got_.emplace_back(topic, payload);
      }
      arrived_.NotifyAll();
    };
  }
  // True once at least count messages are there, false after ten seconds. Surplus messages do not
  // show here; the comparison with Got finds those that have arrived.
  bool WaitFor(std::size_t count) {
    base::MutexLock lock(mu_);
    return base::testing::WaitBounded(arrived_, mu_, std::chrono::seconds(10),
                                      [&] { return got_.size() >= count; });
  }
  std::vector<std::pair<std::string, std::string>> Got() {
    base::MutexLock lock(mu_);
    return got_;
  }

 private:
  base::Mutex mu_;
  base::CondVar arrived_;
  std::vector<std::pair<std::string, std::string>> got_;
};

// GoogleTest builds a fresh fixture for each test, so log records counted in one test do not
// include those of another.
class CoreBusTest : public ::testing::Test {
 protected:
  std::shared_ptr<CoreBus> NewBridge(std::shared_ptr<core::MessageBus> bus) {
    return CoreBus::NewCoreBus(std::move(bus), "agent-core:agent-config",
                               logging::Logger(records_));
  }

  const std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  const std::shared_ptr<RecordingHandler> records_ = std::make_shared<RecordingHandler>();
};

// Of the four messages, three start with agent.runtime and have to arrive in the order sent. The
// last has an empty payload, which must count as a message and not as nothing.
TEST_F(CoreBusTest, ReceivesPrefixMatchesInOrderAndPublishesUnderItsSource) {
  auto bridge = NewBridge(bus_);
  Inbox inbox;
  ASSERT_TRUE(bridge->Subscribe(std::string(kSync), "agent.runtime", inbox.Receiver(), nullptr));
  for (const auto& [topic, payload] :
       std::vector<std::pair<std::string, std::string>>{{"agent.runtime", "one"},
                                                        {"agent.plugins", "elsewhere"},
                                                        {"agent.runtime.x", "two"},
                                                        {"agent.runtime", ""}}) {
    ASSERT_TRUE(bus_->Publish(std::string(kSync), topic, "backend-relay", {}, payload));
  }
  ASSERT_TRUE(inbox.WaitFor(3));
  EXPECT_THAT(inbox.Got(), ElementsAre(Pair("agent.runtime", "one"), Pair("agent.runtime.x", "two"),
                                       Pair("agent.runtime", "")));

  // Subscribed before the bridge publishes, since a subscriber gets only what is sent after it has
  // joined. The prefix list is empty, and the acknowledgement is still received.
  auto acks = bus_->Subscribe("config.v1.ack", {});
  ASSERT_TRUE(acks);
  ASSERT_TRUE(bridge->Publish("config.v1.ack", "agent.runtime", "ack", {{"result", "X"}}));
  auto frame = module::testing::NextFrame(**acks);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->topic, "agent.runtime");
  EXPECT_EQ(frame->envelope.source(), "agent-core:agent-config");
  EXPECT_EQ(frame->envelope.payload(), "ack");
  EXPECT_THAT(bus::v1::MetadataOf(frame->envelope), ElementsAre(Pair("result", "X")));

  bridge->Close();
  // Publishing does not depend on the bridge being open.
  EXPECT_TRUE(bridge->Publish("config.v1.ack", "agent.runtime", "late", {}));
  EXPECT_EQ(module::testing::NextFrame(**acks)->envelope.payload(), "late");
  auto bound = records_->Bound();
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].key, "subsystem");
  ASSERT_NE(bound[0].value.As<std::string>(), nullptr);
  EXPECT_EQ(*bound[0].value.As<std::string>(), "configbridge");
}

TEST_F(CoreBusTest, MalformedFramesAreLoggedAndSkipped) {
  auto tapped = std::make_shared<TappedBus>(bus_, /*raw=*/true);
  auto bridge = NewBridge(tapped);
  Inbox inbox;
  ASSERT_TRUE(bridge->Subscribe(std::string(kSync), "agent.x", inbox.Receiver(), nullptr));

  // The first and third frames are bad, one without a separator and one with an envelope that does
  // not parse. The second has an empty envelope, which is valid and gives an empty payload.
  tapped->SendRaw("agent.x");
  tapped->SendRaw("agent.x\n");
  tapped->SendRaw("agent.x\n\xff");
  // A payload with newlines of its own: only the first newline of a frame ends the topic, so this
  // text has to come through whole.
  auto several = bus::v1::formatPublishMessage("agent.x", "relay", {}, "a\n\nb");
  ASSERT_TRUE(several);
  tapped->SendRaw(*several);

  // The last frame sent is a good one, so once two messages are in, both bad frames have already
  // been logged.
  ASSERT_TRUE(inbox.WaitFor(2));
  EXPECT_THAT(inbox.Got(), ElementsAre(Pair("agent.x", ""), Pair("agent.x", "a\n\nb")));
  bridge->Close();

  auto warnings = records_->RecordsOf("configuration bus message rejected");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, logging::kLevelWarn);
  EXPECT_EQ(AttrText(warnings[0], "reason"),
            "received message did not match the configuration bridge envelope");
  EXPECT_EQ(AttrText(warnings[0], "action"),
            "message was discarded; correct the publishing module payload");
  EXPECT_EQ(AttrText(warnings[0], "exchange"), "config.v1.sync");
  auto details = records_->RecordsOf("configuration bus message decode failure details");
  // The details follow the order of the frames: the first belongs to the seven bytes of the bare
  // topic, the second to the unparsable envelope.
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0].level, logging::kLevelDebug);
  EXPECT_EQ(AttrText(details[0], "exchange"), "config.v1.sync");
  EXPECT_EQ(AttrText(details[0], "error"), "malformed bus frame (len=7, no topic separator)");
  EXPECT_EQ(AttrText(details[1], "error"),
            "decode bus envelope: cannot parse invalid wire-format data");
}

TEST_F(CoreBusTest, AThrowingReceiverFailsOnlyThatMessage) {
  auto bridge = NewBridge(bus_);
  Inbox inbox;
  auto record = inbox.Receiver();
  ASSERT_TRUE(bridge->Subscribe(
      std::string(kSync), "agent.x",
      [&](const std::string& topic, const std::string& payload) {
        // Thrown before anything is recorded, so the inbox shows just the messages whose call
        // succeeded.
        if (payload == "throw") throw std::runtime_error("owner broke");
        record(topic, payload);
      },
      nullptr));
  ASSERT_TRUE(bus_->Publish(std::string(kSync), "agent.x", "relay", {}, "throw"));
  ASSERT_TRUE(bus_->Publish(std::string(kSync), "agent.x", "relay", {}, "after"));
  // Getting the second message proves that the task survived the exception thrown for the first.
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_THAT(inbox.Got(), ElementsAre(Pair("agent.x", "after")));
  bridge->Close();
  auto failed = records_->RecordsOf("configbridge receiver failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(AttrText(failed[0], "error"), "owner broke");
}

// The socket keeps the newest 128 frames while the receiver is busy; what it dropped is reported
// once, before the first frame received after the drop.
TEST_F(CoreBusTest, FramesTheQueueDroppedAreReportedBeforeTheNextFrame) {
  auto bridge = NewBridge(bus_);
  base::Signal entered, release;
  base::Mutex mu;
  base::CondVar changed;
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    {
      base::MutexLock lock(mu);
      seen.push_back(std::move(what));
    }
    changed.NotifyAll();
  };
  ASSERT_TRUE(bridge->Subscribe(
      std::string(kSync), "agent.x",
      [&](const std::string&, const std::string& payload) {
        // The first message holds the receive task here, so that nothing is taken off the queue
        // while the test fills it.
        if (payload == "0") {
          entered.Close();
          release.Wait();
        }
        note(payload);
      },
      [&](std::uint64_t count) { note("dropped " + std::to_string(count)); }));
  ASSERT_TRUE(bus_->Publish(std::string(kSync), "agent.x", "relay", {}, "0"));
  // Waits until message 0 has left the queue; if it still took up a place, the number of dropped
  // frames would not be fixed.
  entered.Wait();
  for (int i = 1; i < 300; ++i)
    ASSERT_TRUE(bus_->Publish(std::string(kSync), "agent.x", "relay", {}, std::to_string(i)));
  release.Close();
  {
    base::MutexLock lock(mu);
    ASSERT_TRUE(base::testing::WaitBounded(changed, mu, std::chrono::seconds(10),
                                           [&] { return !seen.empty() && seen.back() == "299"; }));
  }
  bridge->Close();
  // Messages 1 to 299 meet a queue of 128 places, so 299 - 128 = 171 are lost: 1 to 171 go and 172
  // to 299 stay. Message 0 is noted first because its receiver was already running.
  std::vector<std::string> expected{"0", "dropped 171"};
  for (int i = 172; i < 300; ++i)
    expected.push_back(std::to_string(i));
  // Read without the mutex, which is fine here because Close has waited for the task that writes
  // to it.
  EXPECT_EQ(seen, expected);
}

TEST_F(CoreBusTest, SubscribeAfterCloseFailsAndOpensNoSocket) {
  auto tapped = std::make_shared<TappedBus>(bus_);
  auto bridge = NewBridge(tapped);
  Inbox inbox;
  ASSERT_TRUE(bridge->Subscribe(std::string(kSync), "agent.x", inbox.Receiver(), nullptr));
  bridge->Close();
  // The second call has nothing left to do and must return instead of hanging.
  bridge->Close();

  auto refused = bridge->Subscribe(std::string(kSync), "agent.y", inbox.Receiver(), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "configbridge bus is closed");
  // One socket for two Subscribe calls: the refused one never got as far as the message bus.
  ASSERT_EQ(tapped->HandedOut().size(), 1u);
  EXPECT_TRUE(IsClosed(*tapped->HandedOut()[0]));

  ASSERT_TRUE(bus_->Publish(std::string(kSync), "agent.x", "relay", {}, "after close"));
  ASSERT_TRUE(bus_->Publish(std::string(kSync), "agent.y", "relay", {}, "after close"));
  // No wait is needed before this check, as Close has ended the only task that could have filled
  // the inbox.
  EXPECT_TRUE(inbox.Got().empty());
}

TEST_F(CoreBusTest, SubscribeRacingCloseLeavesNoSocketOrTask) {
  // The outcome depends on timing, so many rounds are run to reach the different interleavings,
  // including a Close that falls between Subscribe's two looks at the stop flag.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    auto tapped = std::make_shared<TappedBus>(bus_);
    auto bridge = NewBridge(tapped);
    std::atomic<int> calls{0};
    base::Result<> subscribed;
    {
      // Both threads are joined at the end of this block, so the result can be read after it
      // without a lock.
      std::jthread subscriber([&] {
        subscribed = bridge->Subscribe(
            std::string(kSync), "agent.race",
            [&](const std::string&, const std::string&) { ++calls; }, nullptr);
      });
      std::jthread closer([&] { bridge->Close(); });
    }
    // Either outcome is allowed. If Close came first there may be no socket, or one that Subscribe
    // closed itself; if Subscribe came first, Close has closed it. The checks below hold in each
    // case.
    if (!subscribed) {
      EXPECT_EQ(subscribed.error().Message(), "configbridge bus is closed");
    }
    for (const auto& socket : tapped->HandedOut())
      EXPECT_TRUE(IsClosed(*socket));
    ASSERT_TRUE(bus_->Publish(std::string(kSync), "agent.race", "relay", {}, "late"));
    EXPECT_EQ(calls.load(), 0);
  }
}

TEST_F(CoreBusTest, EveryCloseWaitsForARunningReceiver) {
  auto bridge = NewBridge(bus_);
  base::Signal entered, release;
  std::atomic<int> closes_returned{0};
  std::latch closers_started(4);
  std::atomic<bool> returned_early{false};
  ASSERT_TRUE(bridge->Subscribe(
      std::string(kSync), "agent.x",
      [&](const std::string&, const std::string&) {
        entered.Close();
        release.Wait();
        // Looked at while the receiver is still running: a Close that had returned by now would
        // not have waited for it.
        returned_early = closes_returned.load() != 0;
      },
      nullptr));
  ASSERT_TRUE(bus_->Publish(std::string(kSync), "agent.x", "relay", {}, "slow"));
  entered.Wait();

  std::vector<std::jthread> closers;
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&] {
      closers_started.count_down();
      bridge->Close();
      ++closes_returned;
    });
  }
  // Makes sure the four threads are running before the count is checked. It cannot show that they
  // are already inside Close, so the receiver's own check after the release adds to this one.
  closers_started.wait();
  EXPECT_EQ(closes_returned.load(), 0);
  release.Close();
  // Destroying a jthread joins it, so the four calls have returned before the final count is read.
  closers.clear();
  EXPECT_FALSE(returned_early.load());
  EXPECT_EQ(closes_returned.load(), 4);
}

}  // namespace
}  // namespace belmoric::configbridge
