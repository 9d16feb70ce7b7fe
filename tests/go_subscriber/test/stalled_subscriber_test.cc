// A plugin on gRPC-Go, not on the agent's own gRPC library, that stops reading its Receive stream
// until the agent has reset it: what that client library makes of the stream's end is what a Go
// plugin sees.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/plugin_runtime/agent_steps.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests {
namespace {

using namespace std::chrono_literals;
using plugin_runtime::FindRecord;
using plugin_runtime::PluginAgent;
using plugin_runtime::StopsCleanlyOnSigterm;

TEST(GoStalledSubscriberTest, LearnsThatItsReceiveStreamWasResetAndSubscribesAgain) {
  PluginAgent agent;
  agent.InstallEntrypoint("gostall", "", 0);
  // It looks for "resume" beside the path it was started by.
  std::filesystem::create_symlink(GO_STALLED_SUBSCRIBER_PATH,
                                  agent.VersionDir("gostall") + "/plugin");
  // A hand-over time-out of 3 s in place of 10: the stream wedges either way, since the plugin
  // does not read.
  agent.Configure({"gostall"}, "agent.plugins.receive_send_timeout_seconds = 3\n");
  AgentProcess run = agent.Serve();
  // Its start, the flood and the hand-over's 3 s.
  ASSERT_TRUE(
      run.WaitForErr("receive stream send lane wedged; resetting stream plugin_name=gostall", 3min))
      << run.Err();
  std::ofstream(agent.VersionDir("gostall") + "/resume").close();
  ASSERT_TRUE(run.WaitForErr("[INFO] received again", 3min)) << run.Err();

  EXPECT_NE(FindRecord(run.Err(), {"[INFO] receive ended", "code=Aborted",
                                   "status=\"receive stream send wedged; stream reset\""}),
            std::string::npos)
      << run.Err();
  EXPECT_NE(FindRecord(run.Err(), {"[INFO] received again", "on_topic=again", "payload=heard"}),
            std::string::npos)
      << run.Err();
  StopsCleanlyOnSigterm(run);
}

}  // namespace
}  // namespace belmoric::tests
