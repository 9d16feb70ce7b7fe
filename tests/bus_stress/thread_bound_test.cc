// Threads of the process against what outsiders may name: exchanges and subscriptions cost no
// thread of their own, and handler threads follow the requests being handled.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/testing/thread_census.h"
#include "internal/bus/v1/bus_test_support.h"

namespace belmoric::bus::v1 {
namespace {

using namespace std::chrono_literals;

// A few handler threads kept for the next requests, and the test's own.
constexpr long kThreadSlack = 8;

TEST(ThreadBoundTest, ExchangesRequestsAndSubscriptionsLeaveTheThreadCountBounded) {
  testing::FakeAgentConfig config(5);
  auto bus = std::move(*NewBus(&config));
  const long before = base::testing::ThreadCensus::Of().Own();

  long peak = before;
  for (int i = 0; i < 10000; ++i) {
    std::string exchange = "unserved" + std::to_string(i) + ".v1.rr";
    core::RpcReply reply = bus->Request(exchange, "m", "test", {}, "", 5s);
    ASSERT_TRUE(reply.error);
    ASSERT_EQ(reply.error->Message(), "RPC error from exchange='" + exchange +
                                          "' method='m': no handler registered for exchange '" +
                                          exchange + "'");
    if (i % 500 == 0) peak = std::max(peak, base::testing::ThreadCensus::Of().Own());
  }
  peak = std::max(peak, base::testing::ThreadCensus::Of().Own());
  EXPECT_LE(peak, before + kThreadSlack);

  std::vector<socket::SocketPtr> subscriptions;
  for (int i = 0; i < 1000; ++i) {
    std::string exchange = "events" + std::to_string(i % 100) + ".v1.topics";
    auto sub = bus->Subscribe(exchange, {"topic" + std::to_string(i)});
    ASSERT_TRUE(sub) << sub.error().Message();
    subscriptions.push_back(*sub);
    ASSERT_TRUE(bus->Publish(exchange, "topic" + std::to_string(i), "test", {}, "x"));
  }
  EXPECT_LE(base::testing::ThreadCensus::Of().Own(), before + kThreadSlack);
  for (const auto& sub : subscriptions) {
    auto frame = sub->Recv();
    ASSERT_TRUE(frame) << frame.error().Message();
  }
  ASSERT_TRUE(bus->Close());
}

}  // namespace
}  // namespace belmoric::bus::v1
