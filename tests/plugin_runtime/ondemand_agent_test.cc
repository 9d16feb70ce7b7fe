// On-demand commands in the real program: one test plugin, started at autostart, publishes
// commands for another that is installed but not running; the runtime starts that one and hands
// it the commands over its RPC stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests::plugin_runtime {
namespace {

using namespace std::chrono_literals;

std::vector<nlohmann::json> Requests(const std::string& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> requests;
  for (std::string line; std::getline(in, line);)
    requests.push_back(nlohmann::json::parse(line));
  return requests;
}

TEST(OnDemandAgentTest, TwoCommandsAtOnceStartTheirPluginOnceAndBothAreDelivered) {
  PluginAgent agent;
  const std::string requests = agent.VersionDir("worker") + "/requests.jsonl";
  const std::string done = agent.dir().File("worker-done");
  agent.InstallTestPlugin("worker",
                          "register name=worker\nrpc-open\n"
                          "rpc-handler exchange=worker.v1.control method=run\n"
                          "rpc-record path=" +
                              requests +
                              // An answer over the stream shows it admitted before the plugin
                              // says it is ready: the commands travel on it.
                              "\nrpc-request exchange=plugin.v1.control "
                              "method=get_running_plugins\nready\n"
                              // Holds the rpc stream open until the test has seen what it needs.
                              "await-file path=" +
                              done + " timeout_ms=120000\n");
  agent.InstallTestPlugin("caller", RegisterAndReady("caller") +
                                        "publish exchange=api.v1.ondemand topic=run_worker "
                                        "payload=first meta.trace=t-1 meta.bus_source=forged\n"
                                        "publish exchange=api.v1.ondemand topic=run_worker "
                                        "payload=second\n");
  agent.Configure({"caller"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr("agent request 2 recorded", kStartUp)) << run.Err();
  EXPECT_EQ(CountOccurrences(run.Err(), "[DEBUG] plugin registered plugin_id=worker."), 1u)
      << run.Err();

  std::vector<nlohmann::json> received = Requests(requests);
  ASSERT_EQ(received.size(), 2u);
  std::sort(received.begin(), received.end(),
            [](const auto& a, const auto& b) { return a["payload_hex"] < b["payload_hex"]; });
  EXPECT_EQ(received[0]["payload_hex"], "6669727374");    // "first"
  EXPECT_EQ(received[1]["payload_hex"], "7365636f6e64");  // "second"
  for (const auto& request : received) {
    EXPECT_EQ(request["exchange"], "worker.v1.control");
    EXPECT_EQ(request["method"], "run");
    const auto& metadata = request["metadata"];
    EXPECT_EQ(metadata["bus_topic"], "run_worker");
    EXPECT_EQ(metadata["router_module"], "agent-core:plugin-runtime");
    EXPECT_THAT(metadata["bus_source"].get<std::string>(), ::testing::StartsWith("caller."));
  }
  EXPECT_EQ(received[0]["metadata"]["trace"], "t-1");
  agent.dir().Write("worker-done", "");

  ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.WaitForExit(kShutdown), 0) << run.Err();
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
