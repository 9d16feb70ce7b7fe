// One plugin floods the real program, another keeps asking it for something meanwhile: the
// flooding plugin's subscriptions and calls must cost the agent a bounded amount of memory and
// threads, and the other plugin must go on being answered.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/plugin_runtime/agent_steps.h"
#include "tests/plugin_runtime/plugin_agent.h"
#include "tests/plugin_runtime/stream_flood.h"

namespace belmoric::tests::plugin_runtime {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's shadow memory and quarantine say nothing about the program's own size, and its
// checks slow every request down.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The largest payload a publication may carry within the 4 MiB message limit.
constexpr long kLargePayload = 4 * 1024 * 1024 - 1024;
constexpr const char* kLatencyRequest =
    "latency exchange=plugin.v1.control method=get_running_plugins count=200\n";

TEST(IsolationAgentTest, APluginThatSubscribesAndDoesNotReadCostsBoundedMemory) {
  PluginAgent agent;
  const std::string go = agent.dir().File("go");
  std::string flood = RegisterAndReady("flood");
  for (const std::string exchange : {"flood.v1.a", "flood.v1.b", "flood.v1.c"}) {
    flood += "subscribe exchange=" + exchange + " topic=*\n";
  }
  for (const std::string exchange : {"flood.v1.a", "flood.v1.b", "flood.v1.c"}) {
    flood += "flood-publish exchange=" + exchange +
             " topic=big count=140 payload_size=" + std::to_string(kLargePayload) + "\n";
  }
  flood += "flood-subscribe exchange=flood.v1.topics count=20000\nstderr-json msg=flooded\n";
  agent.InstallTestPlugin("flood", flood);
  agent.InstallTestPlugin("victim", RegisterAndReady("victim") + "rpc-open\nawait-file path=" + go +
                                        " timeout_ms=600000\n" + kLatencyRequest +
                                        "stderr-json msg=measured\n");
  agent.Configure({"flood", "victim"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr(Registered("victim"), kStartUp)) << run.Err();
  ASSERT_TRUE(run.WaitForErr(Registered("flood"), kStartUp)) << run.Err();
  const long idle_mib = ResidentMiB(run.pid());
  ASSERT_TRUE(run.WaitForErr(PluginSaid("flood", "flooded"), 10min)) << run.Err();
  const long flooded_mib = ResidentMiB(run.pid());
  agent.dir().Write("go", "");
  ASSERT_TRUE(run.WaitForErr(PluginSaid("victim", "measured"), kStartUp)) << run.Err();
  const long measured_mib = ResidentMiB(run.pid());
  const auto latency = LastStep(agent, "victim", "latency");
  ASSERT_TRUE(latency);
  std::cout << "  agent RSS " << idle_mib << " MiB idle, " << flooded_mib << " MiB flooded, "
            << measured_mib << " MiB after the other plugin's requests; their latency p50 "
            << (*latency)["p50_ms"] << " ms, p99 " << (*latency)["p99_ms"] << " ms" << std::endl;

  for (const auto& step : JsonLines(agent.VersionDir("flood") + "/testplugin.transcript")) {
    if (step["op"] == "subscribe") {
      EXPECT_EQ(step["code"], 0) << step.dump();
    } else if (step["op"] == "flood-publish") {
      EXPECT_EQ(step["published"], 140) << step.dump();
    }
  }
  const auto subscribed = LastStep(agent, "flood", "flood-subscribe");
  ASSERT_TRUE(subscribed);
  // With the three wildcard subscriptions, 128 in all.
  EXPECT_EQ((*subscribed)["accepted"], 125) << subscribed->dump();
  EXPECT_EQ((*subscribed)["refused"], 20000 - 125);
  EXPECT_EQ((*subscribed)["refused_code"], 8);  // RESOURCE_EXHAUSTED
  EXPECT_NE((*subscribed)["refused_message"].get<std::string>().find(
                "agent.plugin_limits.max_subscriptions"),
            std::string::npos);
  // One record for the flood of refusals, naming the plugin and the setting.
  EXPECT_EQ(CountOccurrences(run.Err(), "[WARN] plugin call refused: limit reached"), 1u)
      << run.Err();
  EXPECT_NE(FindRecord(run.Err(), {"[WARN] plugin call refused: limit reached", "plugin_name=flood",
                                   "limit=agent.plugin_limits.max_subscriptions"}),
            std::string::npos);

  EXPECT_EQ((*latency)["answered"], 200) << latency->dump();
  if (!kSanitized) {
    EXPECT_LT(flooded_mib, 256);
    EXPECT_LT(measured_mib, 256);
  }
  StopsCleanlyOnSigterm(run);
}

TEST(IsolationAgentTest, AStreamFloodCostsBoundedThreadsAndTheOtherPluginIsAnsweredMeanwhile) {
  StreamFlood flood({});
  std::string why;
  ASSERT_TRUE(flood.Start(why)) << why;
  ASSERT_TRUE(flood.Flood(why)) << why;
  const nlohmann::json& idle = flood.idle_latency();
  const nlohmann::json& flooded = flood.flooded_latency();
  std::cout << "  agent threads " << flood.idle_threads() << " idle, " << flood.peak_threads()
            << " at most under the flood; the other plugin's latency p50/p99 " << idle["p50_ms"]
            << "/" << idle["p99_ms"] << " ms idle, " << flooded["p50_ms"] << "/"
            << flooded["p99_ms"] << " ms flooded" << std::endl;

  const nlohmann::json& streams = flood.streams();
  auto ended = [&](const char* kind, int code) {
    return streams[kind]["ended"].value(std::to_string(code), 0);
  };
  // The newest RPC stream is served; each older one ended when a newer one came, with ABORTED or,
  // where the plugin did not take that status within the reset grace, cancelled.
  EXPECT_EQ(streams["rpc"]["open"], 1) << streams.dump();
  EXPECT_EQ(ended("rpc", 10) + ended("rpc", 1), 2499) << streams.dump();
  EXPECT_GT(ended("rpc", 10), 0) << streams.dump();
  EXPECT_EQ(streams["receive"]["open"], 1) << streams.dump();
  EXPECT_EQ(ended("receive", 6) + ended("receive", 1), 999) << streams.dump();  // ALREADY_EXISTS
  // No stream has these names: the bridges that found a place end once joining fails, and the
  // rest were refused at once while 3 were open.
  EXPECT_LE(streams["bridge"]["open"], 3) << streams.dump();
  EXPECT_EQ(ended("bridge", 8) + ended("bridge", 13) + streams["bridge"]["open"].get<int>(), 1000)
      << streams.dump();  // RESOURCE_EXHAUSTED, INTERNAL
  EXPECT_GT(ended("bridge", 8), 0) << streams.dump();

  EXPECT_LE(flood.peak_threads(), flood.idle_threads() + 32);
  EXPECT_EQ(flooded["answered"], 200) << flooded.dump();
  // Generous, for a loaded machine: the figures above tell the goal's 50 ms; stalled answers, as
  // when every stream took threads of its own, take seconds.
  EXPECT_LT(flooded["p99_ms"].get<double>(), 500.0) << flooded.dump();
  EXPECT_EQ(flood.Stop(), 0) << flood.run().Err();
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
