// The workload a plugin reports, as the stop grace and the workload query see it, with the real
// graceful-stop signal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/task_group.h"
#include "internal/base/unique_fd.h"
#include "internal/core/exchanges.h"
#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::RegisterLine;

class WorkloadCasesTest : public testing::RuntimeTest {
 protected:
  std::string Workload(const std::string& name) {
    auto reply = bus_->Request(std::string(core::kPluginControlExchange), "get_workload_state",
                               "plugin_manager", {}, name, 30s);
    return reply.ok() ? reply.payload : "error: " + reply.error->Message();
  }
  std::string Read(const std::string& file) {
    std::ifstream in(scratch_.path() / file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // True once a writer has opened the FIFO `file` and written to it, within `limit` of real time.
  bool Written(const std::string& file, std::chrono::milliseconds limit) {
    base::UniqueFd fifo(::open((scratch_.path() / file).c_str(), O_RDONLY | O_NONBLOCK));
    if (fifo.get() < 0) return false;
    pollfd ready{.fd = fifo.get(), .events = POLLIN, .revents = 0};
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
  }

  base::TaskGroup stops_;
};

TEST_F(WorkloadCasesTest, TheQueryFollowsTheReportsAndTheStopForgetsThem) {
  store_.Install("demo", "1.0.0", RegisterLine("demo") + "\nexec cat");
  StartRuntime();
  auto id = Internals().StartPlugin("demo");
  ASSERT_TRUE(id) << id.error().Message();
  runtime_->NotifyPluginWorkloadState(*id, true, "job", "backup");
  EXPECT_EQ(Workload("demo"), R"({"busy":true,"class":"job","detail":"backup"})");
  runtime_->NotifyPluginWorkloadState(*id, true, "", "");
  EXPECT_EQ(Workload("demo"), R"({"busy":true})");
  ASSERT_TRUE(Internals().stopper().stopPluginDetailed(*id, "shutdown"));
  EXPECT_EQ(Workload("demo"), R"({"busy":false})");
}

// The shell runs a trap as soon as the `wait` builtin is interrupted. The grandchild shares the
// plugin's process group; the graceful stop is meant for the plugin alone.
TEST_F(WorkloadCasesTest, TheGracefulStopSignalsTheProcessOnceAndAnIdleReportAfterIsNotAnnounced) {
  const std::string dir = scratch_.path().string();
  // The grandchild has its trap in place before the plugin registers.
  store_.Install("demo", "1.0.0",
                 "mkfifo " + dir + "/trapped\n(trap 'echo term >> " + dir +
                     "/grandchild; exit 0' TERM; echo > " + dir +
                     "/trapped; sleep 1000 & wait) &\nread line < " + dir + "/trapped\n" +
                     "mkfifo " + dir + "/termed\ntrap 'echo term >> " + dir + "/plugin; echo > " +
                     dir + "/termed' TERM\n" + RegisterLine("demo") +
                     "\nwhile :; do sleep 1000 & wait; done");
  StartRuntime();
  auto id = Internals().StartPlugin("demo");
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_TRUE(NextEvent());
  runtime_->NotifyPluginWorkloadState(*id, true, "job", "");
  stops_.Go("stop",
            [&] { EXPECT_TRUE(Internals().stopper().stopPluginDetailed(*id, "shutdown")); });
  ASSERT_TRUE(logs_.WaitFor("waiting for busy plugin workload before stop"));

  // The report that ends the grace comes from an instance that has left the table.
  runtime_->NotifyPluginWorkloadState(*id, false, "", "");
  ASSERT_TRUE(logs_.WaitFor("workload grace released"));
  EXPECT_EQ(logs_.Attr(logs_.Records("workload grace released")[0], "cause"), "idle");
  // The plugin takes no notice of the signal; its stop goes on to the kill.
  ASSERT_TRUE(logs_.WaitFor("waiting for plugin to exit gracefully"));
  // The kill must not overtake the trap.
  ASSERT_TRUE(Written("termed", 10000ms));
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(10s);
  stops_.Wait();
  EXPECT_EQ(Read("plugin"), "term\n");
  EXPECT_EQ(Read("grandchild"), "");
  EXPECT_THAT(NextEvents(2), ::testing::ElementsAre("stopping." + *id + " reason=shutdown",
                                                    "stopped." + *id + " reason=shutdown"));
  EXPECT_TRUE(NoMoreEvents()) << "no workload.idle. event";
}

}  // namespace
}  // namespace belmoric::plugin_runtime
