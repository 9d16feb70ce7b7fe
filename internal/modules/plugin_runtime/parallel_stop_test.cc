#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <string>

#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RegisterLine;
using ::testing::UnorderedElementsAreArray;

class ParallelStopTest : public testing::RuntimeTest {
 protected:
  // Starts `name`; "cat" plugins exit when their session closes, "stubborn" ones do not.
  std::string Launch(const std::string& name, const std::string& body = "exec cat") {
    store_.Install(name, "1.0.0", RegisterLine(name) + "\n" + body);
    auto id = Internals().StartPlugin(name);
    EXPECT_TRUE(id) << id.error().Message();
    EXPECT_TRUE(NextEvent());
    return id ? *id : "";
  }
  // The stopping and stopped events each of `ids` must get.
  static std::vector<std::string> SuspendEvents(const std::vector<std::string>& ids) {
    std::vector<std::string> want;
    for (const std::string& id : ids) {
      want.push_back("stopping." + id + " reason=suspend");
      want.push_back("stopped." + id + " reason=suspend");
    }
    return want;
  }
  // Stops `names` on a thread of its own, runs `meanwhile`, and waits for the stop in real time.
  // The stop waits on the clock for real processes: should one not come, the clock moves on until
  // the stop gives up, so that the fault fails the test instead of hanging it. False when the stop
  // did not end in time.
  bool StopInRealTime(
      const std::set<std::string>& names, const std::function<void()>& meanwhile = [] {}) {
    auto stop =
        std::async(std::launch::async, [this, names] { Internals().StopInParallel(names); });
    meanwhile();
    const bool in_time = stop.wait_for(30s) == std::future_status::ready;
    while (stop.wait_for(100ms) != std::future_status::ready)
      Advance(1s);
    return in_time;
  }
};

TEST_F(ParallelStopTest, PluginsThatExitInTimeAreStoppedTogetherWithoutAKill) {
  StartRuntime();
  std::vector<std::string> ids = {Launch("a"), Launch("b"), Launch("c"), Launch("other")};
  // Busy workloads get no grace here.
  runtime_->NotifyPluginWorkloadState(ids[0], true, "job", "");
  ASSERT_TRUE(StopInRealTime({"a", "b", "c", "absent"}));
  ids.pop_back();
  EXPECT_THAT(NextEvents(6), UnorderedElementsAreArray(SuspendEvents(ids)));
  EXPECT_FALSE(logs_.Has("plugin force termination initiated"));
  EXPECT_FALSE(logs_.Has("waiting for busy plugin workload before stop"));
  EXPECT_TRUE(logs_.Has("all plugin cleanups complete"));
  EXPECT_EQ(Internals().table().runningInstanceIDs().size(), 1u) << "only the named plugins stop";
}

TEST_F(ParallelStopTest, APluginThatIgnoresTheStopIsKilledWithItsGroup) {
  StartRuntime();
  const std::string quick = Launch("quick");
  const std::string stubborn = Launch("stubborn", "exec sleep 1000");
  const auto pid =
      std::to_string(Internals().table().isPluginRunning("stubborn")->StartedProcess()->pid());
  bool announced = false;
  ASSERT_TRUE(StopInRealTime({"quick", "stubborn"}, [&] {
    // The exit watchers' standard-error drains are armed for the same instant as the graceful
    // deadline, so only the announcement shows that the stop has taken its deadline.
    announced = logs_.WaitFor("waiting for plugins to exit gracefully", 30s);
    Advance(2s);
  }));
  ASSERT_TRUE(announced);
  EXPECT_THAT(NextEvents(4), UnorderedElementsAreArray(SuspendEvents({quick, stubborn})));
  auto warned = logs_.Records("plugin force termination initiated");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(module::testing::LogCapture::Attr(warned[0], "plugin_ids").value_or(""),
              HasSubstr(stubborn));
  EXPECT_THAT(module::testing::LogCapture::Attr(warned[0], "pids").value_or(""), HasSubstr(pid));
  EXPECT_TRUE(logs_.Has("plugin died after force kill"));
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
}

TEST_F(ParallelStopTest, EveryInstanceOfANamedPluginIsStopped) {
  StartRuntime();
  std::vector<std::string> ids = {Launch("twin"), Launch("twin")};
  ASSERT_NE(ids[0], ids[1]);
  ASSERT_TRUE(StopInRealTime({"twin"}));
  EXPECT_THAT(NextEvents(4), UnorderedElementsAreArray(SuspendEvents(ids)));
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
}

TEST_F(ParallelStopTest, NothingRunningStopsNothing) {
  StartRuntime();
  Internals().StopInParallel({"absent"});
  EXPECT_TRUE(logs_.Has("no plugins to stop"));
  EXPECT_TRUE(NoMoreEvents());
}

}  // namespace
}  // namespace belmoric::plugin_runtime
