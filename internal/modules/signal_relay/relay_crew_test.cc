#include "internal/modules/signal_relay/relay_crew.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/signal.h"

namespace belmoric::signal_relay {
namespace {

using namespace std::chrono_literals;

// What the crew's turns take work from: items fed by the test, each of whose work holds its
// thread until the test releases it. Notes on which thread each turn found its item and each
// work ran.
class Feed {
 public:
  void Add(int item) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(item);
    }
    changed_.notify_all();
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  void Release() { release_.Close(); }

  // One turn: the next item's work, or none once the feed is closed and empty.
  std::function<void()> Turn() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty()) return {};
    const int item = items_.front();
    items_.pop_front();
    found_on_.push_back(std::this_thread::get_id());
    return [this, item, finder = std::this_thread::get_id()] {
      {
        std::lock_guard lock(mu_);
        ran_on_same_thread_ = ran_on_same_thread_ && finder == std::this_thread::get_id();
        ++working_;
      }
      changed_.notify_all();
      release_.Wait();
      {
        std::lock_guard lock(mu_);
        --working_;
        done_.push_back(item);
      }
      changed_.notify_all();
    };
  }

  // Waits in real time until `count` works run at once.
  bool WaitForWorking(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return working_ >= count; });
  }
  // Waits in real time until `count` works have ended.
  bool WaitForDone(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return done_.size() >= count; });
  }
  std::size_t Pending() {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::vector<int> Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  std::size_t Threads() {
    std::lock_guard lock(mu_);
    return std::set(found_on_.begin(), found_on_.end()).size();
  }
  bool RanOnTheThreadThatFoundIt() {
    std::lock_guard lock(mu_);
    return ran_on_same_thread_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<int> items_;
  bool closed_ = false;
  base::Signal release_;
  std::size_t working_ = 0;
  std::vector<int> done_;
  std::vector<std::thread::id> found_on_;
  bool ran_on_same_thread_ = true;
};

TEST(RelayCrewTest, WorkRunsWhereItWasFoundWhileTheNextTurnGoesOn) {
  Feed feed;
  RelayCrew crew("crew", 4, [&] { return feed.Turn(); });
  crew.Start();
  for (int item = 1; item <= 3; ++item)
    feed.Add(item);
  // All three held at once: each turn passed on while its work was still running.
  ASSERT_TRUE(feed.WaitForWorking(3));
  EXPECT_EQ(feed.Threads(), 3u);
  EXPECT_TRUE(feed.RanOnTheThreadThatFoundIt());

  feed.Release();
  feed.Close();
  crew.Stop();
  EXPECT_EQ(feed.Done().size(), 3u);
}

TEST(RelayCrewTest, NoMoreThreadsThanAllowed) {
  Feed feed;
  RelayCrew crew("crew", 2, [&] { return feed.Turn(); });
  crew.Start();
  for (int item = 1; item <= 3; ++item)
    feed.Add(item);
  // Both threads at work: nobody looks for the third item until one is done.
  ASSERT_TRUE(feed.WaitForWorking(2));
  EXPECT_EQ(feed.Pending(), 1u);
  EXPECT_EQ(feed.Threads(), 2u);

  // A thread done with its work takes the next turn.
  feed.Release();
  ASSERT_TRUE(feed.WaitForDone(3));
  EXPECT_EQ(feed.Threads(), 2u);
  feed.Close();
  crew.Stop();
}

TEST(RelayCrewTest, TurnsPassedOneAfterAnotherAreNeverLost) {
  // Each item arrives once the one before is done: a thread just done with its work polls for
  // the turn while another holds it, and a turn passed without a wake-up must still be taken.
  Feed feed;
  feed.Release();
  RelayCrew crew("crew", 4, [&] { return feed.Turn(); });
  crew.Start();
  std::vector<int> fed;
  for (int item = 1; item <= 300; ++item) {
    feed.Add(item);
    fed.push_back(item);
    ASSERT_TRUE(feed.WaitForDone(static_cast<std::size_t>(item))) << "item " << item;
  }
  EXPECT_EQ(feed.Done(), fed);
  EXPECT_TRUE(feed.RanOnTheThreadThatFoundIt());
  feed.Close();
  crew.Stop();
}

}  // namespace
}  // namespace belmoric::signal_relay
