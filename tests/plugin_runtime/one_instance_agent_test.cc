// One instance per plugin in the real program: starts of one plugin that race each other bring up
// one process, and an ordered stop that overlaps an ordered start leaves none of the plugins it
// stopped running or starting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::StartsWith;

// The responses of the "rpc-request" steps of a plugin's transcript, in order.
std::vector<nlohmann::json> RequestResponses(const std::string& transcript) {
  std::vector<nlohmann::json> responses;
  for (const auto& step : JsonLines(transcript)) {
    if (step["op"] == "rpc-request") responses.push_back(step.value("response", nlohmann::json()));
  }
  return responses;
}

// How many records of `log` hold every one of `parts`.
int CountRecords(const std::string& log, const std::vector<std::string>& parts) {
  int count = 0;
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t at = FindRecord(log.substr(start), parts);
    if (at == std::string::npos) break;
    ++count;
    const std::size_t end = log.find('\n', start + at);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return count;
}

// Three plugins ask, at the same moment, for the start of a plugin that is not running. Repeated
// over several agent runs, since one race may go either way: in every run one process of the
// plugin runs, and each requester hears of that one instance (or that it is already running).
// A sanitized build on a loaded machine may take longer to start a plugin than the agent gives a
// plugin's request, so each requester asks again before that limit while it has no answer but the
// agent's time-out: an ask under way when the start ends hears of the instance.
TEST(OneInstanceAgentTest, StartsOfOnePluginThatRaceBringUpOneProcess) {
  constexpr int kRuns = 6;
  const std::vector<std::string> senders = {"s1", "s2", "s3"};
  std::vector<int> processes_seen;
  std::vector<int> identities_answered;
  for (int run_index = 0; run_index < kRuns; ++run_index) {
    SCOPED_TRACE("run " + std::to_string(run_index));
    PluginAgent agent;
    agent.InstallTestPlugin("x", RegisterAndReady("x"));
    const std::string go = agent.dir().File("go");
    for (const std::string& sender : senders) {
      agent.InstallTestPlugin(sender, RegisterAndReady(sender) +
                                          "rpc-open\n"
                                          "stderr-json level=info msg=sender-waiting\n"
                                          "await-file path=" +
                                          go +
                                          " timeout_ms=120000\n"
                                          "rpc-request exchange=plugin.v1.control method=start "
                                          "payload=x timeout_ms=60000 renew_ms=2500\n"
                                          "stderr-json level=info msg=start-answered\n");
    }
    agent.Configure(senders);
    AgentProcess run = agent.Serve();
    // The agent starts the senders one after another, each within the start-up bound.
    ASSERT_TRUE(
        run.WaitForErrCount("sender-waiting", 3, static_cast<int>(senders.size()) * kStartUp))
        << run.Err();
    agent.dir().Write("go", "");
    ASSERT_TRUE(run.WaitForErrCount("start-answered", 3, kStartUp)) << run.Err();

    std::set<std::string> identities;
    for (const std::string& sender : senders) {
      auto responses = RequestResponses(agent.VersionDir(sender) + "/testplugin.transcript");
      ASSERT_EQ(responses.size(), 1u) << sender;
      const nlohmann::json& answer = responses.front();
      const std::string error = answer.value("error", "");
      if (error.empty()) {
        identities.insert(answer["payload"].get<std::string>());
      } else {
        EXPECT_THAT(error, ::testing::EndsWith("plugin x is already running")) << sender;
      }
    }
    const int processes = CountRecords(run.Err(), {"plugin process started", "plugin_id=x."});
    processes_seen.push_back(processes);
    identities_answered.push_back(static_cast<int>(identities.size()));
    EXPECT_EQ(processes, 1) << run.Err();
    EXPECT_EQ(identities.size(), 1u);

    ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));
    ASSERT_TRUE(run.Signal(SIGTERM));
    EXPECT_EQ(run.WaitForExit(kShutdown), 0) << run.Err();
  }
  // The figures of the race, for whoever compares runs of it.
  std::cout << "x processes per run: " << ::testing::PrintToString(processes_seen)
            << "; identities answered per run: " << ::testing::PrintToString(identities_answered)
            << '\n';
}

// A plugin asks for an ordered stop of every other plugin and then for their ordered start, over
// and over. Each plugin requires the one before it, so the start waits for each to be ready before
// the next, and takes longer than the plugin's request may wait: each start request times out while
// the runtime is still starting plugins, and the next stop overlaps it. Every stop answers only
// once none of the plugins it stopped runs or is being started, and once every start sequence has
// ended none of them runs either.
TEST(OneInstanceAgentTest, AnOrderedStopLeavesNothingOfAnOverlappingOrderedStartRunning) {
  constexpr int kPlugins = 20;
  constexpr int kCycles = 4;
  PluginAgent agent;
  std::string ordered;
  std::string previous;
  for (int i = 1; i <= kPlugins; ++i) {
    const std::string name = (i < 10 ? "p0" : "p") + std::to_string(i);
    ordered += (ordered.empty() ? "\"" : ",\"") + name + "\"";
    agent.InstallTestPlugin(name, "register name=" + name + "\nsleep ms=400\nready\n");
    agent.dir().Write("plugins/" + name + "/1.0.0/manifest.yaml",
                      "plugin_name: " + name +
                          "\nplugin_version: 1.0.0\nplatform: linux_amd64\nentrypoint: plugin\n"
                          "start_mode: autostart\nprovides: [" +
                          name + "]\nrequires: [" + previous + "]\n");
    previous = name;
  }
  const std::string cycle =
      "rpc-request exchange=plugin.v1.control method=stop_all_ordered "
      R"(payload={"except":["driver"]} timeout_ms=30000)"
      "\n"
      "rpc-request exchange=plugin.v1.control method=are_plugins_stopped timeout_ms=30000\n";
  std::string script = RegisterAndReady("driver") + "rpc-open\n";
  for (int i = 0; i < kCycles; ++i) {
    script += cycle +
              "rpc-request exchange=plugin.v1.control method=start_all_ordered "
              R"(payload={"ordered_names":[)" +
              ordered + "]} timeout_ms=30000\n";
  }
  script += cycle + "stderr-json level=info msg=cycles-done\nawait-file path=" +
            agent.dir().File("settled") +
            " timeout_ms=300000\n"
            "rpc-request exchange=plugin.v1.control method=are_plugins_stopped timeout_ms=30000\n"
            "stderr-json level=info msg=final-answered\n";
  agent.InstallTestPlugin("driver", script);
  agent.Configure({"driver"});

  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr("cycles-done", 10 * kStartUp)) << run.Err();
  // Every start sequence has ended: the autostart's and one per cycle.
  ASSERT_TRUE(run.WaitForErrCount("autostart sequence complete", kCycles + 1, 5 * kStartUp))
      << run.Err();
  agent.dir().Write("settled", "");
  ASSERT_TRUE(run.WaitForErr("final-answered", kStartUp)) << run.Err();

  auto responses = RequestResponses(agent.VersionDir("driver") + "/testplugin.transcript");
  ASSERT_EQ(responses.size(), static_cast<std::size_t>(3 * kCycles + 3)) << run.Err();
  for (std::size_t i = 0; i < responses.size(); i += 3) {
    SCOPED_TRACE("cycle " + std::to_string(i / 3));
    EXPECT_EQ(responses[i]["payload"], "stopped") << responses[i];
    const auto status = nlohmann::json::parse(responses[i + 1]["payload"].get<std::string>());
    EXPECT_THAT(status["running_plugins"].get<std::vector<std::string>>(),
                Each(StartsWith("driver.")));
    if (i + 2 < 3 * kCycles) {
      // The scenario holds: the start outlived its request. The sequence ends when the request
      // does, so its answer may come first, with part of the plugins started.
      const nlohmann::json& start = responses[i + 2];
      if (start.value("error", "").empty()) {
        const auto answer = nlohmann::json::parse(start["payload"].get<std::string>());
        EXPECT_LT(answer["started"].size(), static_cast<std::size_t>(kPlugins)) << start;
        EXPECT_NE(run.Err().find("[WARN] plugin start sequence abandoned"), std::string::npos)
            << start;
      } else {
        EXPECT_THAT(start["error"].get<std::string>(), ::testing::HasSubstr("timed out"));
      }
    }
  }
  const auto settled = nlohmann::json::parse(responses.back()["payload"].get<std::string>());
  EXPECT_THAT(settled["running_plugins"].get<std::vector<std::string>>(),
              Each(StartsWith("driver.")))
      << "after every start sequence has ended";

  ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.WaitForExit(kShutdown), 0) << run.Err();
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
