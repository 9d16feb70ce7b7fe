// The time a plugin's own request gets in the real program, which the plugin guide promises: 5 s,
// whatever the agent's default request time-out says.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/plugin_runtime/agent_steps.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests::plugin_runtime {
namespace {

using namespace std::chrono_literals;

const nlohmann::json* RequestStep(const std::vector<nlohmann::json>& transcript) {
  for (const auto& step : transcript) {
    if (step["op"] == "rpc-request") return &step;
  }
  return nullptr;
}

TEST(RequestTimeoutAgentTest, APluginsRequestGetsFiveSecondsWhateverTheDefaultTimeoutSays) {
  PluginAgent agent;
  const std::string done = agent.dir().File("slow-done");
  // It claims a method and never answers, holding its stream open until the test is done.
  agent.InstallTestPlugin("slow",
                          "register name=slow\nrpc-open\n"
                          "rpc-handler exchange=slow.v1.control method=wait\n"
                          "rpc-serve ignore\nready\nawait-file path=" +
                              done + " timeout_ms=120000\n");
  agent.InstallTestPlugin("asker",
                          "register name=asker\nrpc-open\n"
                          "rpc-request exchange=slow.v1.control method=wait "
                          "timeout_ms=30000\nready\n");
  // Started only once "slow" is ready, so that its claim is in place.
  agent.dir().Write("plugins/asker/1.0.0/manifest.yaml",
                    "plugin_name: asker\nplugin_version: 1.0.0\nplatform: linux_amd64\n"
                    "entrypoint: plugin\nstart_mode: autostart\nprovides: [asker]\n"
                    "requires: [slow]\n");
  agent.Configure({"slow", "asker"}, "agent.rpc_default_timeout_seconds = 30\n");
  AgentProcess run = agent.Serve();

  const auto transcript = WaitForJsonLines(
      agent.VersionDir("asker") + "/testplugin.transcript",
      [](const std::vector<nlohmann::json>& lines) { return RequestStep(lines) != nullptr; },
      kStartUp);
  const nlohmann::json* request = RequestStep(transcript);
  ASSERT_NE(request, nullptr) << run.Err();
  const nlohmann::json& response = (*request)["response"];
  EXPECT_EQ(response["error"],
            "request to exchange='slow.v1.control' method='wait' timed out after 5s")
      << request->dump();
  EXPECT_EQ(response["metadata"]["__rpc_error_source"], "internal") << request->dump();

  agent.dir().Write("slow-done", "");
  StopsCleanlyOnSigterm(run);
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
