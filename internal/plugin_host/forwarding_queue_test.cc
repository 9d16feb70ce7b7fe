#include "internal/plugin_host/forwarding_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace belmoric::plugin_host {
namespace {

TEST(ForwardingQueueTest, WorkOfOwnersThatWentIsLetGoAndNeverRun) {
  ForwardingQueue queue;
  std::vector<int> ran;
  auto live = std::make_shared<int>(0);
  queue.PushFor(live, [&] { ran.push_back(1); });
  queue.Push([&] { ran.push_back(2); });
  // Subscriptions made and left while no stream is open.
  for (int i = 0; i < 10000; ++i) {
    auto gone = std::make_shared<int>(i);
    queue.PushFor(gone, [&] { ran.push_back(-1); });
  }
  queue.PushFor(live, [&] { ran.push_back(3); });
  // A few dozen, not ten thousand.
  EXPECT_LT(queue.Waiting(), 100u);

  queue.SetStreamOpen(true);
  for (int i = 0; i < 3; ++i) {
    auto job = queue.Next();
    ASSERT_TRUE(job);
    (*job)();
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(queue.Waiting(), 0u);
}

}  // namespace
}  // namespace belmoric::plugin_host
