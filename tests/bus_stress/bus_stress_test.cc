// Many publishers, subscribers, requesters and pair users on one bus while another task closes
// it. Meant for ThreadSanitizer as much as for its own checks: every reply must be the one its
// request asked for, every frame well formed and in its publisher's order, and every failure one
// that a closing bus gives.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/signal.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/v1/bus_test_support.h"
#include "internal/bus/v1/envelope/frame.h"

namespace belmoric::bus::v1 {
namespace {

using namespace std::chrono_literals;

constexpr int kPublishers = 6;
constexpr int kSubscribers = 6;
constexpr int kRequesters = 8;
constexpr int kPairUsers = 2;
// Replies and frames seen before the bus is closed under the traffic.
constexpr std::uint64_t kTrafficBeforeClose = 500;
const std::vector<std::string> kEventExchanges = {"stress.v1.events", "stress.v1.health"};
const std::vector<std::string> kServedExchanges = {"stress.v1.echo", "stress.v1.relay"};

// Failures a bus gives while or after it closes.
bool IsClosingFailure(const std::string& text) {
  for (std::string_view expected :
       {"bus is closed", "object closed", "bus is closing", "connection refused"}) {
    if (text.find(expected) != std::string::npos) return true;
  }
  return false;
}

struct Round {
  std::unique_ptr<Bus> bus;
  std::atomic<bool> closed{false};
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> replies{0};
  std::atomic<std::uint64_t> frames{0};
  // Closed once replies and frames have both flowed for a while.
  base::Signal flowing;
  // Closed by the first request that failed because the bus closed.
  base::Signal refused;

  void Counted() {
    if (replies >= kTrafficBeforeClose && frames >= kTrafficBeforeClose) flowing.Close();
  }
};

void Publisher(Round& round, int id) {
  for (std::uint64_t seq = 0; !round.done; ++seq) {
    const std::string& exchange = kEventExchanges[seq % kEventExchanges.size()];
    std::string topic = seq % 3 == 0 ? "ready.p" + std::to_string(id) : "heartbeat.x";
    auto published = round.bus->Publish(exchange, topic, "publisher-" + std::to_string(id),
                                        {{"seq", std::to_string(seq)}}, std::to_string(id));
    if (!published) {
      EXPECT_TRUE(round.closed && IsClosingFailure(published.error().Message()))
          << published.error().Message();
    }
  }
}

void Subscriber(Round& round, int id) {
  while (!round.done) {
    std::vector<std::string> prefixes;
    if (id % 2 == 0) prefixes = {"ready."};
    auto subscribed = round.bus->Subscribe(kEventExchanges[id % kEventExchanges.size()], prefixes);
    if (!subscribed) {
      EXPECT_TRUE(round.closed && IsClosingFailure(subscribed.error().Message()))
          << subscribed.error().Message();
      continue;
    }
    socket::SocketPtr sub = *subscribed;
    ASSERT_TRUE(sub->SetOption(socket::kOptionRecvDeadline, std::chrono::nanoseconds(20ms)));
    if (id % 3 == 0) {
      ASSERT_TRUE(round.bus->AddSubscription(sub, {"heartbeat."}));
      EXPECT_TRUE(round.bus->RemoveSubscription(sub, {"heartbeat."}));
    }
    // Drops are allowed (a slow subscriber loses its oldest frames); reordering is not.
    std::map<std::string, std::uint64_t> last_seq;
    for (int received = 0; received < 200 && !round.done;) {
      auto frame = sub->Recv();
      if (!frame) {
        EXPECT_TRUE(base::Is(frame.error(), socket::ErrRecvTimeout)) << frame.error().Message();
        if (round.closed) break;
        continue;
      }
      ++received;
      ++round.frames;
      round.Counted();
      auto split = bus::v1::ParseFrame(*frame);
      ASSERT_TRUE(split) << "malformed frame";
      if (id % 2 == 0) {
        EXPECT_TRUE(split->topic.starts_with("ready.")) << split->topic;
      }
      std::uint64_t seq = std::stoull(split->envelope.metadata().at("seq"));
      auto [it, first] = last_seq.try_emplace(split->envelope.source(), seq);
      if (!first) {
        EXPECT_GT(seq, it->second) << split->envelope.source();
        it->second = seq;
      }
    }
    (void)sub->Close();
  }
}

void Requester(Round& round, int id) {
  for (std::uint64_t n = 0; !round.done; ++n) {
    const std::string& exchange = kServedExchanges[n % kServedExchanges.size()];
    std::string body = std::to_string(id) + ":" + std::to_string(n);
    core::RpcReply reply = round.bus->Request(exchange, "echo", "requester", {}, body, 10s);
    if (reply.ok()) {
      EXPECT_EQ(reply.payload, exchange + "|" + body);
      ++round.replies;
      round.Counted();
      continue;
    }
    EXPECT_TRUE(round.closed && IsClosingFailure(reply.error->Message())) << reply.error->Message();
    round.refused.Close();
  }
}

void PairUser(Round& round) {
  while (!round.done) {
    auto pair = round.bus->ConnectPair("stress.v1.pair");
    if (!pair) {
      EXPECT_TRUE(IsClosingFailure(pair.error().Message())) << pair.error().Message();
    } else {
      EXPECT_TRUE((*pair)->SetOption(socket::kOptionSendDeadline, std::chrono::nanoseconds(1ms)));
      (void)(*pair)->Send(socket::Message("x"));
      (void)(*pair)->Close();
    }
  }
}

void ServeAll(Round& round) {
  for (const auto& exchange : kServedExchanges) {
    Bus* bus = round.bus.get();
    ASSERT_TRUE(bus->Serve(
        exchange, [bus, exchange](const std::string&, const std::string&, const std::string&,
                                  const core::Metadata&, const std::string& payload) {
          if (exchange == "stress.v1.relay") {
            // Handlers use the bus too, also while it closes.
            (void)bus->Publish("stress.v1.relayed", "relay.seen", "relay", {}, payload);
          }
          return core::RpcReply{exchange + "|" + payload, {}, std::nullopt};
        }));
  }
}

TEST(BusStressTest, TrafficWhileTheBusCloses) {
  for (int r = 0; r < 3; ++r) {
    testing::FakeAgentConfig config(5);
    Round round;
    round.bus = std::move(*NewBus(&config));
    ServeAll(round);
    {
      std::vector<std::jthread> tasks;
      for (int i = 0; i < kPublishers; ++i)
        tasks.emplace_back([&, i] { Publisher(round, i); });
      for (int i = 0; i < kSubscribers; ++i)
        tasks.emplace_back([&, i] { Subscriber(round, i); });
      for (int i = 0; i < kRequesters; ++i)
        tasks.emplace_back([&, i] { Requester(round, i); });
      for (int i = 0; i < kPairUsers; ++i)
        tasks.emplace_back([&] { PairUser(round); });
      EXPECT_TRUE(round.flowing.WaitFor(60s));
      round.closed = true;
      EXPECT_TRUE(round.bus->Close());
      // The traffic goes on against the closed bus until it has been refused.
      EXPECT_TRUE(round.refused.WaitFor(60s));
      round.done = true;
    }
    EXPECT_GT(round.replies.load(), 0u);
    EXPECT_GT(round.frames.load(), 0u);
    auto [total, errors] = round.bus->PublishStats();
    EXPECT_GE(total, errors);
    round.bus.reset();
  }
}

}  // namespace
}  // namespace belmoric::bus::v1
