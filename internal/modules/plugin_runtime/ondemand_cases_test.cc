// On-demand starts that do not end in a ready plugin, and the dispatcher's end while a burst of
// commands holds every worker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "internal/modules/plugin_runtime/testing/ondemand_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using testing::OnDemandTest;
using ::testing::SizeIs;

TEST_F(OnDemandTest, APluginNeverReadyDropsItsCommandsAtTheReadinessDeadline) {
  Start();
  const auto begun = clock().Now();
  Command("run_demo", {}, "first");
  const std::string id = NextStarting();
  Command("run_demo", {}, "second");
  ASSERT_TRUE(logs_.WaitFor("plugin start in progress, waiting for ready"));
  ASSERT_TRUE(logs_.WaitFor("waiting for plugin ready signal"));
  ASSERT_TRUE(clock().WaitForDeadline(begun + 30s));

  Advance(30s - 1ms);
  EXPECT_FALSE(logs_.Has("timeout waiting for plugin ready signal"));
  Advance(1ms);
  ASSERT_TRUE(logs_.WaitForCount("failed to ensure plugin is running", 2));
  for (const auto& record : logs_.Records("failed to ensure plugin is running"))
    EXPECT_EQ(logs_.Attr(record, "error"), "timeout waiting for plugin " + id + " to become ready");
  EXPECT_THAT(logs_.Records("plugin registered but failed to become ready, stopping instance"),
              SizeIs(1));
  EXPECT_TRUE(NextEventIs("stopped." + id, "error"));
  EXPECT_THAT(Internals().table().runningInstanceIDs(), IsEmpty());
  EXPECT_THAT(ReceivedCommands(), IsEmpty());
}

TEST_F(OnDemandTest, TheModuleStopEndsAReadinessWaitAndDropsItsCommands) {
  Start();
  Command("run_demo");
  NextStarting();
  Command("run_demo");
  ASSERT_TRUE(logs_.WaitFor("plugin start in progress, waiting for ready"));
  ASSERT_TRUE(logs_.WaitFor("waiting for plugin ready signal"));

  // The clock stands still: only the stop can end the wait.
  ASSERT_TRUE(runtime_->Stop());
  EXPECT_TRUE(logs_.Has("module stopping, aborting wait for plugin ready"));
  const auto dropped = logs_.Records("failed to ensure plugin is running");
  ASSERT_THAT(dropped, SizeIs(2));
  for (const auto& record : dropped)
    EXPECT_EQ(logs_.Attr(record, "error"), "module stopping");
  EXPECT_THAT(Internals().table().runningInstanceIDs(), IsEmpty());
  EXPECT_THAT(ReceivedCommands(), IsEmpty());
}

TEST_F(OnDemandTest, AReadyEventPublishedAsTheInstanceStartsIsSeen) {
  Start();
  Command("run_demo");
  // Announced before the runtime can have begun to wait for it.
  const std::string id = NextStarting();
  Announce("ready", id, id);
  ASSERT_TRUE(WaitForReceived(1));
  EXPECT_FALSE(logs_.Has("timeout waiting for plugin ready signal"));
}

TEST_F(OnDemandTest, TheDispatcherEndsWithin100msOfStopWhileABurstHoldsEveryWorker) {
  PluginRuntimeOptions options = Options();
  options.ondemand_workers = 2;
  options.ondemand_queue_capacity = 2;
  Start(options);
  ASSERT_TRUE(Internals().StartPlugin("demo"));
  Hold();
  for (int i = 0; i < 200; ++i)
    Command("run_demo", {}, std::to_string(i));
  // Both workers are in a forward that is not answered, the queue is full and the dispatcher is
  // blocked handing it one more frame.
  ASSERT_TRUE(WaitForReceived(2));

  auto stopped = std::async(std::launch::async, [this] { return runtime_->Stop(); });
  // The clock stands still: the dispatcher ends at the stop itself, waiting for no time at all.
  ASSERT_TRUE(logs_.WaitFor("received stop signal, exiting message processing loop"));
  // The held forwards end once answered; the queued frames are never handled.
  Release();
  EXPECT_TRUE(stopped.get());
  EXPECT_THAT(ReceivedCommands(), SizeIs(2));
}

}  // namespace
}  // namespace belmoric::plugin_runtime
