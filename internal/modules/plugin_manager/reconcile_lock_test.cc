/*
 * Tests the lock's order of service and its long-wait notice on a simulated clock. The test thread
 * holds the lock while tasks queue behind it, and WaitForPending shows that a task's timed wait
 * has begun before the test moves time or releases the lock. Tasks record their turns through
 * Note, and results are checked after tasks.Wait().
 */
#include "internal/modules/plugin_manager/reconcile_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "internal/base/testing/simulated_clock.h"

namespace belmoric::plugin_manager {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class ReconcileLockTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  void Note(const std::string& what) {
    base::MutexLock lock(mu_);
    order_.push_back(what);
  }
  std::vector<std::string> Order() {
    base::MutexLock lock(mu_);
    return order_;
  }

  ReconcileLock lock_;
  base::Mutex mu_;
  std::vector<std::string> order_ BELMORIC_GUARDED_BY(mu_);
};

TEST_F(ReconcileLockTest, CallersAreServedInTheOrderTheyAsked) {
  base::TaskGroup tasks;
  lock_.Lock("pass 1");
  const std::vector<std::string> callers = {"command", "pass 2", "sweep", "pass 3"};
  for (std::size_t i = 0; i < callers.size(); ++i) {
    tasks.Go(callers[i], [this, name = callers[i]] {
      // The patience puts each wait on the simulated clock, where the test sees it begin.
      ReconcileGuard guard(lock_, name, 1h, [](std::string_view) {});
      Note(name);
    });
    // Fixes the order of the tickets: the next task starts only once this one waits. "pass 1"
    // holds ticket 0, so "command" gets 1 and "pass 3" gets 4.
    ASSERT_TRUE(clock().WaitForPending(i + 1)) << callers[i];
  }
  lock_.Unlock();
  tasks.Wait();
  EXPECT_EQ(Order(), callers);
}

TEST_F(ReconcileLockTest, ALongWaitIsToldOnceWithWhatHoldsTheLock) {
  base::TaskGroup tasks;
  lock_.Lock("periodic upgrade check");
  // Needs no mutex: the task appends to it, and the test reads it only after tasks.Wait().
  std::vector<std::string> told;
  tasks.Go("command", [&] {
    ReconcileGuard guard(lock_, "force-apply command", 5s,
                         [&](std::string_view held_by) { told.emplace_back(held_by); });
    Note("command");
  });
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(4s);
  EXPECT_TRUE(Order().empty());
  // Completes the 5s of patience: 4s + 1s.
  Advance(1s);
  // Told, it waits on without a deadline: no second notice however long the holder takes.
  Advance(1h);
  lock_.Unlock();
  tasks.Wait();
  EXPECT_THAT(told, ElementsAre("periodic upgrade check"));
  EXPECT_THAT(Order(), ElementsAre("command"));
}

TEST_F(ReconcileLockTest, AShortWaitOrAFreeLockTellsNothing) {
  lock_.Lock("autostart sequence");
  base::TaskGroup tasks;
  int told = 0;
  tasks.Go("command", [&] {
    ReconcileGuard guard(lock_, "force-apply command", 5s, [&](std::string_view) { ++told; });
  });
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(4s);
  lock_.Unlock();
  tasks.Wait();
  // The command's guard is gone once tasks.Wait() returns, so ticket 2 is served at once and the
  // callback is not called.
  ReconcileGuard again(lock_, "deferral sweep", 5s, [&](std::string_view) { ++told; });
  EXPECT_EQ(told, 0);
}

}  // namespace
}  // namespace belmoric::plugin_manager
