// The agent's open file limit against plugins that open streams by the hundred, in the real
// program started under a low limit of its own: what the plugins' streams hold is bounded, and the
// agent keeps the descriptors to go on working and to start another plugin.
#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/plugin_runtime/agent_steps.h"
#include "tests/plugin_runtime/plugin_agent.h"
#include "tests/plugin_runtime/stream_flood.h"

namespace belmoric::tests::plugin_runtime {
namespace {

using namespace std::chrono_literals;

// The agent runs under a soft and a hard limit of its own: prlimit (util-linux) sets them and
// execs it.
std::vector<std::string> UnderOpenFileLimit(int soft, int hard) {
  return {"/usr/bin/prlimit", "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard),
          "--"};
}

TEST(DescriptorsAgentTest, TheSoftOpenFileLimitIsRaisedToTheHardOneAtStart) {
  PluginAgent agent;
  // A plugin to run: without one the start fails, and the agent may end before the test stops it.
  agent.InstallTestPlugin("marker", RegisterAndReady("marker"));
  agent.Configure({"marker"});
  AgentProcess run = agent.Serve(UnderOpenFileLimit(512, 4096));
  ASSERT_TRUE(run.WaitForErr("[INFO] open file limit raised", kStartUp)) << run.Err();
  EXPECT_NE(FindRecord(run.Err(), {"[INFO] open file limit raised", "from=512", "to=4096"}),
            std::string::npos)
      << run.Err();
  const auto limit = OpenFileLimitOf(run.pid());
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->first, 4096);
  EXPECT_EQ(limit->second, 4096);
  StopsCleanlyOnSigterm(run);
}

// Four plugins that each open 300 idle streams, under the limit a service manager gives by
// default and a hard limit as low, so that raising the soft one cannot help: the streams that find
// no room are refused, the agent stays 100 descriptors and more below its limit, and a fifth
// plugin, started on demand once the flood is over, starts.
TEST(DescriptorsAgentTest, AStreamFloodLeavesRoomBelowTheLimitAndAnotherPluginStarts) {
  constexpr int kLimit = 1024;
  const std::vector<std::string> flooders = {"f1", "f2", "f3", "f4"};
  PluginAgent agent;
  const std::string late = agent.dir().File("late");
  const std::string done = agent.dir().File("done");
  for (const std::string& name : flooders) {
    // Two bursts, so that no stream is refused for want of room in the session's accept backlog
    // while the agent is slow to take them.
    std::string script = RegisterAndReady(name) +
                         "open-streams count=150 wait_ms=3000\n"
                         "open-streams count=150 wait_ms=3000\n"
                         "stderr-json msg=opened\n";
    if (name == flooders.front()) {
      script += "await-file path=" + late +
                " timeout_ms=600000\npublish exchange=api.v1.ondemand topic=run_late\n";
    }
    agent.InstallTestPlugin(name, script + "await-file path=" + done + " timeout_ms=600000\n");
  }
  agent.InstallTestPlugin("late",
                          "register name=late\nrpc-open\n"
                          "rpc-handler exchange=late.v1.control method=run\nready\n"
                          "stderr-json msg=late-up\nawait-file path=" +
                              done + " timeout_ms=600000\n");
  agent.Configure(flooders);
  AgentProcess run = agent.Serve(UnderOpenFileLimit(kLimit, kLimit));
  ASSERT_TRUE(run.WaitForErrCount("[INFO] opened component=f", 4, 5min)) << run.Err();
  const long flooded = OpenDescriptors(run.pid());
  agent.dir().Write("late", "");
  const bool started = run.WaitForErr(PluginSaid("late", "late-up"), kStartUp);
  const long with_late = OpenDescriptors(run.pid());

  std::size_t refused = 0;
  for (const std::string& name : flooders) {
    for (const auto& step : JsonLines(agent.VersionDir(name) + "/testplugin.transcript")) {
      if (step["op"] == "open-streams") refused += step["refused"].size();
    }
  }
  std::cout << "  agent descriptors " << flooded << " of " << kLimit << " after 4 x 300 streams ("
            << refused << " refused), " << with_late << " with the fifth plugin" << std::endl;
  EXPECT_TRUE(started) << run.Err();
  EXPECT_LE(flooded, kLimit - 100);
  EXPECT_LE(with_late, kLimit - 100);
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(FindRecord(run.Err(), {"too many open files"}), std::string::npos) << run.Err();
  // The refusals are the plugins' own to see, with a record that names the limit they met.
  EXPECT_NE(FindRecord(run.Err(), {"[WARN] plugin streams refused",
                                   "limit=agent.plugin_limits.reserved_descriptors"}),
            std::string::npos)
      << run.Err();
  agent.dir().Write("done", "");
  StopsCleanlyOnSigterm(run);
}

// Each running plugin holds descriptors besides its streams (its pipes, its session's transport):
// with a dozen idle plugins up, one that floods the agent with streams still leaves the agent its
// reserve below the limit.
TEST(DescriptorsAgentTest, WhatRunningPluginsHoldBesidesTheirStreamsIsKeptOutOfTheReserve) {
  constexpr int kLimit = 512;
  constexpr int kIdle = 12;
  PluginAgent agent;
  const std::string go = agent.dir().File("go");
  const std::string done = agent.dir().File("done");
  std::vector<std::string> plugins;
  for (int i = 0; i < kIdle; ++i) {
    plugins.push_back("idle" + std::to_string(i));
    agent.InstallTestPlugin(plugins.back(), RegisterAndReady(plugins.back()) +
                                                "stderr-json msg=up\nawait-file path=" + done +
                                                " timeout_ms=600000\n");
  }
  agent.InstallTestPlugin("flood", RegisterAndReady("flood") + "await-file path=" + go +
                                       " timeout_ms=600000\n"
                                       "open-streams count=150 wait_ms=3000\n"
                                       "open-streams count=150 wait_ms=3000\n"
                                       "stderr-json msg=opened\nawait-file path=" +
                                       done + " timeout_ms=600000\n");
  plugins.push_back("flood");
  agent.Configure(plugins, "agent.plugin_limits.reserved_descriptors = 128\n");
  AgentProcess run = agent.Serve(UnderOpenFileLimit(kLimit, kLimit));
  ASSERT_TRUE(run.WaitForErrCount("[INFO] up component=idle", kIdle, 5min)) << run.Err();
  ASSERT_TRUE(run.WaitForErr(Registered("flood"), kStartUp)) << run.Err();
  agent.dir().Write("go", "");
  ASSERT_TRUE(run.WaitForErr(PluginSaid("flood", "opened"), 5min)) << run.Err();
  const long flooded = OpenDescriptors(run.pid());
  std::size_t refused = 0;
  for (const auto& step : JsonLines(agent.VersionDir("flood") + "/testplugin.transcript")) {
    if (step["op"] == "open-streams") refused += step["refused"].size();
  }
  std::cout << "  agent descriptors " << flooded << " of " << kLimit << " with " << kIdle
            << " idle plugins and 300 streams of another (" << refused << " refused)" << std::endl;
  EXPECT_LE(flooded, kLimit - 64);
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(FindRecord(run.Err(), {"too many open files"}), std::string::npos) << run.Err();
  agent.dir().Write("done", "");
  StopsCleanlyOnSigterm(run);
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
