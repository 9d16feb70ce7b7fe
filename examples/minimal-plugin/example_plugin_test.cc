// The example plugin of the plugin guide, as an operator would meet it: packaged in a signed
// repository, installed and started by the real program, its log line in the agent's log, and
// gone by itself once the agent's stop has closed its session.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/plugin_manager_agent/repo_agent.h"
#include "tests/plugin_runtime/agent_steps.h"

namespace belmoric::tests {
namespace {

using namespace std::chrono_literals;
using plugin_runtime::FindRecord;
using plugin_runtime::Registered;

constexpr auto kStartUp = 60s;

TEST(ExamplePluginTest, InstallsRegistersLogsAtInfoAndExitsWhenTheAgentStops) {
  plugin_manager_agent::RepoAgent setup;
  setup.repo().Build({{.name = "example",
                       .version = "1.0.0",
                       .script = "#!/bin/sh\nexec '" EXAMPLE_PLUGIN_PATH "'\n"}});
  setup.Configure({"example"});

  AgentProcess run = setup.Serve();
  ASSERT_TRUE(run.WaitForErr("autostart complete", kStartUp)) << run.Err();
  ASSERT_TRUE(run.WaitForErr("example plugin ready", kStartUp)) << run.Err();
  const std::string started = run.Err();
  EXPECT_NE(FindRecord(started, {Registered("example")}), std::string::npos) << started;
  EXPECT_NE(FindRecord(started, {"[INFO] autostart complete", "started=[example]"}),
            std::string::npos)
      << started;
  EXPECT_NE(FindRecord(started, {"[INFO] example plugin ready", "component=example"}),
            std::string::npos)
      << started;

  ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));
  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_EQ(run.WaitForExit(kStartUp), 0) << run.Err();
  const std::string log = run.Err();
  // Its own last words, and an exit that needed no kill.
  EXPECT_NE(FindRecord(log, {"[INFO] session ended, exiting", "component=example"}),
            std::string::npos)
      << log;
  EXPECT_NE(FindRecord(log, {"plugin exited gracefully", "plugin_id=example."}), std::string::npos)
      << log;
  EXPECT_EQ(FindRecord(log, {"termination initiated"}), std::string::npos) << log;
}

}  // namespace
}  // namespace belmoric::tests
