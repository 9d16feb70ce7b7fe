#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/logging/logger.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"

namespace belmoric::logging {
namespace {

using testing::AttrText;
using testing::RecordingHandler;

// Threads remember the default logger they last used; what they remember must not keep a
// replaced chain (its files, its forwarding tasks) alive while they sit idle.
TEST(DefaultLoggerTest, AReplacedDefaultIsReleasedWhileThreadsThatUsedItLive) {
  constexpr int kThreads = 3;
  auto first = std::make_shared<RecordingHandler>();
  const std::weak_ptr<RecordingHandler> first_watch = first;
  auto second = std::make_shared<RecordingHandler>();
  testing::ScopedDefaultLogger installed(first);
  std::latch logged(kThreads);
  base::Signal replaced;
  {
    base::TaskGroup threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.Go("logging-thread", [&logged, &replaced] {
        const Logger logger = NewModuleLogger("agent-core:test");
        logger.Info("before");
        // Counted once the call has returned, and with it the call's own hold on the default.
        logged.count_down();
        replaced.Wait();
        logger.Info("after");
      });
    }
    logged.wait();
    ASSERT_EQ(first->Records().size(), static_cast<std::size_t>(kThreads));
    first.reset();
    SetDefault(Logger(second));
    EXPECT_TRUE(first_watch.expired()) << "a thread that logged still holds the replaced default";
    replaced.Close();
  }
  ASSERT_EQ(second->Records().size(), static_cast<std::size_t>(kThreads));
  for (const Record& record : second->Records())
    EXPECT_EQ(record.message, "after");
}

// Threads log without pause while the default is replaced again and again: every record reaches
// exactly one default, and a thread that has reached a newer one never goes back to an older.
TEST(DefaultLoggerTest, RecordsFollowEveryReplacementWhileThreadsLog) {
  constexpr int kThreads = 4;
  constexpr int kReplacements = 100;
  std::vector<std::shared_ptr<RecordingHandler>> defaults{std::make_shared<RecordingHandler>()};
  testing::ScopedDefaultLogger installed(defaults.front());
  std::atomic<bool> stop{false};
  std::vector<int> logged(kThreads, 0);
  {
    base::TaskGroup threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.Go("logging-thread", [&stop, &count = logged[t], t] {
        const Logger logger = NewModuleLogger("agent-core:test");
        while (!stop.load(std::memory_order_relaxed)) {
          logger.Info("record", "thread", t, "index", count);
          ++count;
        }
      });
    }
    for (int r = 0; r < kReplacements; ++r) {
      defaults.push_back(std::make_shared<RecordingHandler>());
      SetDefault(Logger(defaults.back()));
      // Some thread logs into each default before the next replaces it.
      ASSERT_TRUE(defaults.back()->WaitForCount(1));
    }
    stop = true;
  }
  // For each thread, the default each of its records reached, by the record's index.
  std::vector<std::map<int, int>> reached(kThreads);
  for (std::size_t d = 0; d < defaults.size(); ++d) {
    for (const Record& record : defaults[d]->Records()) {
      const int t = std::stoi(AttrText(record, "thread").value_or("-1"));
      const int index = std::stoi(AttrText(record, "index").value_or("-1"));
      ASSERT_TRUE(t >= 0 && t < kThreads) << t;
      EXPECT_TRUE(reached[t].emplace(index, static_cast<int>(d)).second)
          << "record " << index << " arrived twice";
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    int newest = 0;
    for (const auto& [index, d] : reached[t]) {
      EXPECT_GE(d, newest) << "thread " << t << " went back to an older default at " << index;
      newest = d;
    }
    // Indices run from 0 without a gap: no record was lost.
    EXPECT_EQ(reached[t].size(), static_cast<std::size_t>(logged[t])) << t;
    if (!reached[t].empty()) {
      EXPECT_EQ(reached[t].begin()->first, 0) << t;
      EXPECT_EQ(reached[t].rbegin()->first, logged[t] - 1) << t;
    }
  }
}

}  // namespace
}  // namespace belmoric::logging
