// A flood of on-demand commands in the real program: a plugin publishes ten thousand commands for
// another that never answers them, and the agent's threads stay few.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "internal/base/testing/thread_census.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests::plugin_runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kBurst = 300s;
constexpr int kCommands = 10000;

TEST(OnDemandBurstAgentTest, TenThousandCommandsForAPluginThatHoldsThemKeepTheThreadsBounded) {
  PluginAgent agent;
  const std::string go = agent.dir().File("go");
  const std::string done = agent.dir().File("done");
  // Takes the commands over its stream and answers none: every forward waits out its time-out.
  agent.InstallTestPlugin("worker", RegisterAndReady("worker") +
                                        "rpc-open\nrpc-handler exchange=worker.v1.control "
                                        "method=run\nawait-file path=" +
                                        done + " timeout_ms=600000\n");
  std::string burst = RegisterAndReady("caller") + "await-file path=" + go + " timeout_ms=60000\n";
  for (int i = 0; i < kCommands; ++i)
    burst +=
        "publish exchange=api.v1.ondemand topic=run_worker payload=" + std::to_string(i) + "\n";
  agent.InstallTestPlugin("caller", burst + "stderr-json level=info msg=burst-published\n");
  agent.Configure({"caller"});

  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr("[DEBUG] autostart sequence complete", kStartUp)) << run.Err();
  // gRPC's pools are left out: some are sized by the machine's processors.
  const long before = base::testing::ThreadCensus::Of(run.pid()).Own();
  agent.dir().Write("go", "");
  ASSERT_TRUE(run.WaitForErr("burst-published", kBurst)) << run.Err();
  ASSERT_TRUE(run.WaitForErr("[DEBUG] plugin registered plugin_id=worker.", kStartUp));
  // A task per command would hold thousands of threads here, each in a forward of 10 s.
  const long during = base::testing::ThreadCensus::Of(run.pid()).Own();
  EXPECT_LE(during, before + 64) << "before the burst: " << before;
  EXPECT_NE(FindRecord(run.Err(), {"[DEBUG] routing message", "plugin=worker"}), std::string::npos);
  agent.dir().Write("done", "");

  ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.WaitForExit(kShutdown), 0);
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
