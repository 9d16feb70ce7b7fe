// A plugin that stops reading its Receive stream, in the real program: the agent resets the
// stream after its hand-over time-out, and the plugin, reading again seconds later, must learn
// why the stream ended, since the reset also took its subscriptions.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/plugin_runtime/agent_steps.h"
#include "tests/plugin_runtime/plugin_agent.h"
#include "tests/plugin_runtime/stream_flood.h"

namespace belmoric::tests::plugin_runtime {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReset =
    "receive stream send lane wedged; resetting stream plugin_name=stall";

TEST(ReceiveResetAgentTest, APluginThatStallsPastTheResetReadsWhyItEndedAndSubscribesAgain) {
  PluginAgent agent;
  const std::string resume = agent.dir().File("resume");
  const std::string leave = agent.dir().File("leave");
  // Megabyte messages to itself while it does not read: far more than the transport and the
  // stream's queue hold, so that a hand-over stays under way. Once the agent has reset the stream
  // the plugin stays stalled for five seconds more, as a consumer busy elsewhere would.
  agent.InstallTestPlugin(
      "stall", RegisterAndReady("stall") +
                   "receive\n"
                   "subscribe exchange=stall.v1.event topic=bulk\n"
                   "receive-pause\n"
                   "flood-publish exchange=stall.v1.event topic=bulk payload_size=1048576 "
                   "count=64\n"
                   "await-file path=" +
                   resume +
                   " timeout_ms=600000\n"
                   "sleep ms=5000\n"
                   "receive-resume\n"
                   "receive-end timeout_ms=60000\n"
                   "receive\n"
                   "publish exchange=stall.v1.event topic=bulk payload=unheard\n"
                   "subscribe exchange=stall.v1.event topic=again\n"
                   "publish exchange=stall.v1.event topic=again payload=heard\n"
                   "expect-message timeout_ms=30000\n"
                   "stderr-json msg=done\n"
                   "await-file path=" +
                   leave + " timeout_ms=600000\n");
  // A hand-over time-out of 3 s in place of 10: the stream wedges either way, since the plugin
  // does not read.
  agent.Configure({"stall"}, "agent.plugins.receive_send_timeout_seconds = 3\n");
  AgentProcess run = agent.Serve();
  // Its start, the flood and the hand-over's 3 s.
  ASSERT_TRUE(run.WaitForErr(kReset, 3min)) << run.Err();
  agent.dir().Write("resume", "");
  ASSERT_TRUE(run.WaitForErr(PluginSaid("stall", "done"), 3min)) << run.Err();

  const auto ended = LastStep(agent, "stall", "receive-end");
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["code"], 10) << ended->dump();  // ABORTED
  EXPECT_EQ((*ended)["message"], "receive stream send wedged; stream reset") << ended->dump();
  // What was on its way when the plugin stopped reading came first.
  EXPECT_GT((*ended)["received"].get<int>(), 0) << ended->dump();
  // Subscribed again, on the new stream, and only there.
  const auto heard = LastStep(agent, "stall", "expect-message");
  ASSERT_TRUE(heard);
  EXPECT_EQ((*heard)["code"], 0) << heard->dump();
  EXPECT_EQ((*heard)["payload"], "heard") << heard->dump();
  EXPECT_EQ(CountOccurrences(run.Err(), kReset), 1u) << run.Err();

  agent.dir().Write("leave", "");
  StopsCleanlyOnSigterm(run);
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
