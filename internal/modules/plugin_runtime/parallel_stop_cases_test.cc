// The forced end of a parallel stop reaches the whole process group of a plugin that ignores it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>

#include "internal/base/task_group.h"
#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"
#include "internal/process/child_exit.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::RegisterLine;

class ParallelStopCasesTest : public testing::RuntimeTest {};

TEST_F(ParallelStopCasesTest, TheKillOfAStubbornPluginTakesItsGrandchildToo) {
  const std::string pid_file = (scratch_.path() / "grandchild").string();
  // Both ignore SIGTERM and neither reads its input; the grandchild leaves the session's pipes.
  store_.Install("stubborn", "1.0.0",
                 "trap '' TERM\nsleep 1000 >/dev/null 2>&1 &\necho $! > " + pid_file + "\n" +
                     RegisterLine("stubborn") + "\nexec sleep 1000");
  StartRuntime();
  auto id = Internals().StartPlugin("stubborn");
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_TRUE(NextEvent());
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  auto ended = process::OpenPidfd(grandchild);
  ASSERT_TRUE(ended) << ended.error().Message();

  const auto graceful_deadline = base::Monotonic().Now() + 2s;
  base::TaskGroup stops;
  stops.Go("parallel-stop", [this] { Internals().StopInParallel({"stubborn"}); });
  ASSERT_TRUE(clock().WaitForDeadline(graceful_deadline));
  Advance(2s);
  stops.Wait();

  EXPECT_TRUE(logs_.Has("plugin force termination initiated"));
  EXPECT_THAT(NextEvents(2), ::testing::ElementsAre("stopping." + *id + " reason=suspend",
                                                    "stopped." + *id + " reason=suspend"));
  pollfd gone{ended->get(), POLLIN, 0};
  EXPECT_EQ(::poll(&gone, 1, 10000), 1) << "the grandchild outlived the group kill";
}

}  // namespace
}  // namespace belmoric::plugin_runtime
