// Signals of a plugin through `belmoric-agent serve` to the plugin that serves the relay method,
// decoded from what that plugin recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/modules/signal_relay/proto/signal.pb.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests {
namespace {

using namespace std::chrono_literals;
using plugin_runtime::FindRecord;
using plugin_runtime::PluginAgent;

constexpr auto kStartUp = 60s;

// A publication of "signal.v1.events" with `keys` metadata keys of its own.
std::string PublishWithKeys(const std::string& topic, int keys) {
  std::string step = "publish exchange=signal.v1.events topic=" + topic + " payload=" + topic;
  for (int key = 1; key <= keys; ++key)
    step += " meta.key" + std::to_string(key) + "=value" + std::to_string(key);
  return step + "\n";
}

std::string Unhex(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

// The instance identity the agent gave plugin `name`, as its registration record shows it.
std::string InstanceOf(const std::string& log, const std::string& name) {
  const std::string marker = "plugin registered plugin_id=";
  const std::size_t at = log.find(marker + name + ".");
  if (at == std::string::npos) return {};
  const std::size_t begin = at + marker.size();
  return log.substr(begin, log.find_first_of(" \n", begin) - begin);
}

std::vector<nlohmann::json> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST(SignalRelayAgentTest, APluginsSignalsReachTheGatewayUnderItsIdentityWithinTheKeyLimit) {
  PluginAgent agent;
  const std::string recorded = agent.dir().File("relayed.jsonl");
  const std::string go = agent.dir().File("publish-now");
  const std::string done = agent.dir().File("gateway-done");
  agent.InstallTestPlugin(
      "api-gateway",
      "register name=api-gateway\nrpc-open\n"
      "rpc-handler exchange=api.v1.rpc method=/belmoric.v1.SignalService/Relay\n"
      "rpc-record path=" +
          recorded +
          "\nready\nstderr-json level=info msg=relay-handler-serving\n"
          // Holds the rpc stream open until the test has seen what it needs.
          "await-file path=" +
          done + " timeout_ms=120000\n");
  // Waits for the gateway's handler, since a signal before it would find nobody to forward to.
  agent.InstallTestPlugin("sensor", "register name=sensor\nready\nawait-file path=" + go +
                                        " timeout_ms=60000\n" + PublishWithKeys("own.31", 31) +
                                        PublishWithKeys("own.32", 32));
  agent.Configure({"api-gateway", "sensor"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr("relay-handler-serving", kStartUp)) << run.Err();
  ASSERT_TRUE(run.WaitForErr("[DEBUG] plugin registered plugin_id=sensor.", kStartUp)) << run.Err();
  const std::string sensor = InstanceOf(run.Err(), "sensor");
  ASSERT_FALSE(sensor.empty()) << run.Err();
  std::ofstream(go).close();

  // With the plugin host's "__source" the first has 32 keys and passes; the second has 33.
  ASSERT_TRUE(run.WaitForErr("signal dropped: too many metadata keys", kStartUp)) << run.Err();
  ASSERT_TRUE(run.WaitForErr("agent request 1 recorded", kStartUp)) << run.Err();
  std::ofstream(done).close();
  ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.WaitForExit(60s), 0) << run.Err();

  // The console hides the record's topic and count.
  EXPECT_NE(FindRecord(run.Err(), {"[DEBUG] signal dropped: too many metadata keys",
                                   "source=" + sensor + " ", "max=32"}),
            std::string::npos)
      << run.Err();
  const std::vector<nlohmann::json> lines = Lines(recorded);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["exchange"], "api.v1.rpc");
  EXPECT_EQ(lines[0]["method"], "/belmoric.v1.SignalService/Relay");
  EXPECT_EQ(lines[0]["metadata"]["__source"], "agent-core:signal-relay");

  ::belmoric::v1::SignalRelayRequest request;
  ASSERT_TRUE(request.ParseFromString(Unhex(lines[0]["payload_hex"])));
  EXPECT_EQ(request.topic(), "own.31");
  EXPECT_EQ(request.source(), sensor);
  EXPECT_EQ(request.payload(), "own.31");
  EXPECT_GT(request.timestamp_ms(), 0);
  ASSERT_EQ(request.metadata().size(), 32u);
  EXPECT_EQ(request.metadata().at("__source"), sensor);
  for (int key = 1; key <= 31; ++key)
    EXPECT_EQ(request.metadata().at("key" + std::to_string(key)), "value" + std::to_string(key));
}

}  // namespace
}  // namespace belmoric::tests
