/*
 * Checks the pool's bounds, its order and its closing. Jobs block on a signal the test holds,
 * which keeps workers busy and the queue full while refusals are checked. Closing it lets them
 * finish.
 */
#include "internal/plugin_host/plugin_request_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/signal.h"

namespace belmoric::plugin_host {
namespace {

using namespace std::chrono_literals;

// Closes a signal when the last job holding it goes, run or not.
class Token {
 public:
  explicit Token(base::Signal& released) : released_(released) {}
  ~Token() { released_.Close(); }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

 private:
  base::Signal& released_;
};

TEST(PluginRequestPoolTest, RefusesBeyondWorkersAndQueueAndCloseDropsWhatWaits) {
  PluginRequestPool pool("test", 2, 3);
  base::Signal release;
  base::Signal two_running;
  base::Signal queued_gone;
  std::atomic<int> started{0};
  auto held = [&] {
    if (++started == 2) two_running.Close();
    release.Wait();
  };
  ASSERT_TRUE(pool.TryPost(held));
  ASSERT_TRUE(pool.TryPost(held));
  ASSERT_TRUE(two_running.WaitFor(10s));
  auto token = std::make_shared<Token>(queued_gone);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(pool.TryPost([&, token] { ++started; })) << i;
  // Only the queued copies hold the token now, so queued_gone closes when the last of them is
  // destroyed.
  token.reset();
  EXPECT_FALSE(pool.TryPost(held));

  // Close lets go of the queued jobs without running them, then waits for the running ones.
  base::TaskGroup closing;
  std::atomic<std::size_t> dropped{99};
  // Close blocks until release closes, which this thread does further down, so it needs a task of
  // its own.
  closing.Go("close", [&] { dropped = pool.Close(); });
  ASSERT_TRUE(queued_gone.WaitFor(10s));
  // The pool is marked closed before the queued jobs are destroyed, so a refusal is certain by
  // now.
  EXPECT_FALSE(pool.TryPost([] {}));
  release.Close();
  closing.Wait();
  EXPECT_EQ(dropped.load(), 3u);
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(pool.Close(), 0u);
}

TEST(PluginRequestPoolTest, QueuedJobsRunInOrderAsTheWorkerFreesUp) {
  PluginRequestPool pool("test", 1, 4);
  base::Signal release;
  base::Mutex mu;
  std::vector<int> order;
  base::Signal all_done;
  // Job 0 takes the only worker and jobs 1 to 4 fill the queue of four, so none is refused.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.TryPost([&, i] {
      release.Wait();
      base::MutexLock lock(mu);
      order.push_back(i);
      if (order.size() == 5) all_done.Close();
    }));
  }
  release.Close();
  ASSERT_TRUE(all_done.WaitFor(10s));
  {
    base::MutexLock lock(mu);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  }
  // With the queue drained the pool takes work again.
  base::Signal ran;
  // If the worker has not ended yet, the job queues for it; otherwise a new worker starts.
  EXPECT_TRUE(pool.TryPost([&] { ran.Close(); }));
  EXPECT_TRUE(ran.WaitFor(10s));
  EXPECT_EQ(pool.Close(), 0u);
}

}  // namespace
}  // namespace belmoric::plugin_host
