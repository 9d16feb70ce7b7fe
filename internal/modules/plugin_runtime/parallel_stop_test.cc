#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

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
    auto id = runtime_->StartPlugin(name);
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
  base::TaskGroup stops_;
};

TEST_F(ParallelStopTest, PluginsThatExitInTimeAreStoppedTogetherWithoutAKill) {
  StartRuntime();
  std::vector<std::string> ids = {Launch("a"), Launch("b"), Launch("c"), Launch("other")};
  // Busy workloads get no grace here.
  runtime_->NotifyPluginWorkloadState(ids[0], true, "job", "");
  runtime_->stopPluginsParallel({"a", "b", "c", "absent"});
  ids.pop_back();
  EXPECT_THAT(NextEvents(6), UnorderedElementsAreArray(SuspendEvents(ids)));
  EXPECT_FALSE(logs_.Has("plugin force termination initiated"));
  EXPECT_FALSE(logs_.Has("waiting for busy plugin workload before stop"));
  EXPECT_TRUE(logs_.Has("all plugin cleanups complete"));
  EXPECT_EQ(runtime_->runningInstanceIDs().size(), 1u) << "only the named plugins stop";
}

TEST_F(ParallelStopTest, APluginThatIgnoresTheStopIsKilledWithItsGroup) {
  StartRuntime();
  const std::string quick = Launch("quick");
  const std::string stubborn = Launch("stubborn", "exec sleep 1000");
  const auto pid = std::to_string(runtime_->isPluginRunning("stubborn")->Process->pid());
  const auto graceful_deadline = base::Monotonic().Now() + 2s;
  stops_.Go("parallel-stop", [this] { runtime_->stopPluginsParallel({"quick", "stubborn"}); });
  ASSERT_TRUE(clock().WaitForDeadline(graceful_deadline));
  Advance(2s);
  stops_.Wait();
  EXPECT_THAT(NextEvents(4), UnorderedElementsAreArray(SuspendEvents({quick, stubborn})));
  auto warned = logs_.Records("plugin force termination initiated");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(module::testing::LogCapture::Attr(warned[0], "plugin_ids").value_or(""),
              HasSubstr(stubborn));
  EXPECT_THAT(module::testing::LogCapture::Attr(warned[0], "pids").value_or(""), HasSubstr(pid));
  EXPECT_TRUE(logs_.Has("plugin died after force kill"));
  EXPECT_TRUE(runtime_->runningInstanceIDs().empty());
}

TEST_F(ParallelStopTest, EveryInstanceOfANamedPluginIsStopped) {
  StartRuntime();
  std::vector<std::string> ids = {Launch("twin"), Launch("twin")};
  ASSERT_NE(ids[0], ids[1]);
  runtime_->stopPluginsParallel({"twin"});
  EXPECT_THAT(NextEvents(4), UnorderedElementsAreArray(SuspendEvents(ids)));
  EXPECT_TRUE(runtime_->runningInstanceIDs().empty());
}

TEST_F(ParallelStopTest, NothingRunningStopsNothing) {
  StartRuntime();
  runtime_->stopPluginsParallel({"absent"});
  EXPECT_TRUE(logs_.Has("no plugins to stop"));
  EXPECT_TRUE(NoMoreEvents());
}

}  // namespace
}  // namespace belmoric::plugin_runtime
