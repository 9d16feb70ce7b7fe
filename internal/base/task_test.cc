#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/base/worker_pool.h"

namespace belmoric::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, WaitJoinsEveryTaskAndReportsExceptions) {
  Mutex mu;
  std::vector<std::string> reports;
  SetTaskFailureReporter([&](std::string_view task, std::string_view what) {
    MutexLock lock(mu);
    reports.push_back(std::string(task) + ": " + std::string(what));
  });
  std::atomic<int> ran = 0;
  {
    TaskGroup group;
    for (int i = 0; i < 10; ++i)
      group.Go("worker", [&] { ++ran; });
    group.Go("thrower", [] { throw std::runtime_error("boom"); });
    group.Wait();
    EXPECT_EQ(ran, 10);
    EXPECT_EQ(group.Running(), 0u);
  }
  SetTaskFailureReporter(nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "thrower: boom");
}

TEST(TaskGroupTest, TasksMayStartTasksOfTheSameGroup) {
  std::atomic<int> ran = 0;
  TaskGroup group;
  group.Go("parent", [&] {
    ++ran;
    group.Go("child", [&] { ++ran; });
  });
  group.Wait();
  EXPECT_EQ(ran, 2);
}

// What /proc shows of a task's thread: its name, cut where the kernel cuts it.
TEST(TaskGroupTest, ATasksThreadCarriesItsName) {
  const struct {
    std::string task;
    std::string shown;
  } cases[] = {
      {"grpc-call-ends", "grpc-call-ends"},
      {"plugin-manager-periodic-check", "plugin-manager-"},
  };
  for (const auto& c : cases) {
    std::string shown;
    TaskGroup group;
    group.Go(c.task, [&] {
      std::ifstream comm("/proc/thread-self/comm");
      std::getline(comm, shown);
    });
    group.Wait();
    EXPECT_EQ(shown, c.shown) << c.task;
  }
}

TEST(WorkerPoolTest, NeverRunsMoreThanTheMaximumAtOnce) {
  WorkerPool pool("pool", 3);
  std::atomic<int> running = 0;
  std::atomic<int> peak = 0;
  std::atomic<int> done = 0;
  // The first jobs hold their workers until all three run at once, so the pool is really full
  // while the rest are submitted.
  Signal all_busy;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      if (now == 3) all_busy.Close();
      EXPECT_TRUE(all_busy.WaitFor(10s));
      --running;
      ++done;
    }));
  }
  pool.Close();
  EXPECT_EQ(done, 30);
  EXPECT_LE(peak, 3);
  EXPECT_FALSE(pool.Submit([] {}));
}

TEST(WorkerPoolTest, TrySubmitRefusesWhenAllBusyAndStopEndsAWait) {
  WorkerPool pool("pool", 1);
  Signal release;
  ASSERT_TRUE(pool.Submit([&] { release.Wait(); }));
  EXPECT_FALSE(pool.TrySubmit([] {}));
  Signal stop;
  // Whether the stop comes before or during the wait for a worker, the job is refused.
  std::thread stopper([&] { stop.Close(); });
  EXPECT_FALSE(pool.Submit([] {}, &stop));
  stopper.join();
  release.Close();
  pool.Close();
}

// Jobs handed over one right after another, as a client that waits for each answer sends them:
// each goes to the worker polling for it or to a sleeping one, and none is left queued with
// nobody to run it.
TEST(WorkerPoolTest, PollingWorkersTakeEveryJobHandedOverRightAfterAnother) {
  struct Case {
    std::size_t workers;
    int jobs_per_round;  // the first two for the polling workers, the others for sleepers
  };
  for (const Case& c :
       {Case{1, 1}, Case{2, 1}, Case{2, 2}, Case{3, 3}, Case{4, 2}, Case{4, 3}, Case{6, 5}}) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers, " << c.jobs_per_round << " jobs");
    WorkerPool pool("pool", c.workers, c.workers, WorkerPool::Idle::kPollFirst);
    Mutex mu;
    CondVar cv;
    int done = 0;
    for (int round = 1; round <= 300; ++round) {
      for (int j = 0; j < c.jobs_per_round; ++j) {
        ASSERT_TRUE(pool.Submit([&] {
          MutexLock lock(mu);
          ++done;
          cv.NotifyAll();
        }));
      }
      MutexLock lock(mu);
      ASSERT_TRUE(
          testing::WaitBounded(cv, mu, 10s, [&] { return done == round * c.jobs_per_round; }))
          << "round " << round << ": " << done << " jobs ran";
    }
    pool.Close();
  }
}

class WorkerPoolDeadlineTest : public ::testing::Test, protected testing::SimulatedTime {};

TEST_F(WorkerPoolDeadlineTest, SubmitGivesUpAtItsDeadline) {
  WorkerPool pool("pool", 1);
  Signal release;
  ASSERT_TRUE(pool.Submit([&] { release.Wait(); }));
  std::atomic<int> result{-1};
  std::thread submitter(
      [&] { result = pool.Submit([] {}, nullptr, Monotonic().After(2s)) ? 1 : 0; });
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(2s - 1ns);
  EXPECT_EQ(result.load(), -1);
  Advance(1ns);
  submitter.join();
  EXPECT_EQ(result.load(), 0);

  // A worker that frees up before the deadline takes the job.
  Signal ran;
  std::thread second(
      [&] { result = pool.Submit([&] { ran.Close(); }, nullptr, Monotonic().After(2s)) ? 1 : 0; });
  ASSERT_TRUE(clock().WaitForPending(1));
  release.Close();
  second.join();
  EXPECT_EQ(result.load(), 1);
  ran.Wait();
  pool.Close();
}

}  // namespace
}  // namespace belmoric::base
