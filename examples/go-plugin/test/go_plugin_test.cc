// The Go example plugin of the plugin guide, as an operator would meet it: its binary packaged in
// a signed repository, installed and started by the real program, then called by another plugin
// (a test plugin that requires it) directly on its control exchange and through an on-demand
// command, and gone by itself once the agent's stop has closed its session.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/plugin_manager_agent/repo_agent.h"
#include "tests/plugin_runtime/agent_steps.h"

namespace belmoric::tests {
namespace {

using namespace std::chrono_literals;
using plugin_manager_agent::TestPluginEntrypoint;
using plugin_runtime::FindRecord;
using plugin_runtime::Recorded;
using plugin_runtime::RecordedPayload;
using plugin_runtime::Registered;
using plugin_runtime::WaitForJsonLines;

constexpr auto kStartUp = 60s;

// The caller: it subscribes to the example's events and to the agent's report of the example
// turning idle, says it is ready, calls "run" over its RPC stream and then asks for a second run
// with the on-demand command a schedule would publish.
std::string CallerSteps(const std::string& record, const std::string& done) {
  return "register name=caller\n"
         "subscribe exchange=goexample.v1.event topic=run.\n"
         "subscribe exchange=plugin.v1.event topic=workload.idle.goexample\n"
         "record path=" +
         record +
         "\nready\n"
         "rpc-open\n"
         "rpc-request exchange=goexample.v1.control method=run payload=direct\n"
         "publish exchange=api.v1.ondemand topic=run_goexample payload=scheduled\n"
         "await-file path=" +
         done + " timeout_ms=120000\n";
}

std::vector<nlohmann::json> WithTopic(const std::vector<nlohmann::json>& lines,
                                      const std::string& topic) {
  std::vector<nlohmann::json> found;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
               [&](const nlohmann::json& line) { return line["topic"] == topic; });
  return found;
}

TEST(GoExamplePluginTest, InstallsServesRunsDirectAndOnDemandReportsWorkAndExitsWhenTheAgentStops) {
  plugin_manager_agent::RepoAgent setup;
  const std::string record = setup.agent().dir().File("caller-record.jsonl");
  const std::string caller_done = setup.agent().dir().File("caller-done");
  setup.repo().Build(
      {{.name = "goexample", .version = "1.0.0", .entrypoint_file = GO_EXAMPLE_PLUGIN_PATH},
       {.name = "caller",
        .version = "1.0.0",
        .requires_ = {"goexample"},
        .script = TestPluginEntrypoint(CallerSteps(record, caller_done))}});
  setup.Configure({"goexample", "caller"}, "goexample.greeting = bonjour\n");

  AgentProcess run = setup.Serve();
  ASSERT_TRUE(run.WaitForErr("autostart complete", kStartUp)) << run.Err();
  const std::string goexample_idle = "workload.idle.goexample";
  const auto lines = WaitForJsonLines(
      record,
      [&](const std::vector<nlohmann::json>& seen) {
        return WithTopic(seen, "run.done").size() >= 2 &&
               WithTopic(seen, goexample_idle).size() >= 2;
      },
      kStartUp);

  // Both runs published their event, in order, as the example's instance; after each the agent
  // announced the example idle again, naming that instance.
  const auto done = WithTopic(Recorded(lines, "goexample.v1.event"), "run.done");
  ASSERT_EQ(done.size(), 2u) << run.Err();
  EXPECT_EQ(RecordedPayload(done[0]), "direct");
  EXPECT_EQ(RecordedPayload(done[1]), "scheduled");
  const std::string instance = done[0]["source"];
  EXPECT_TRUE(instance.starts_with("goexample.")) << instance;
  EXPECT_EQ(done[1]["source"], instance);
  const auto idle = WithTopic(Recorded(lines, "plugin.v1.event"), goexample_idle);
  ASSERT_EQ(idle.size(), 2u) << run.Err();
  for (const auto& event : idle)
    EXPECT_EQ(RecordedPayload(event), instance);

  // The direct call's answer carries the greeting the example read through the agent.
  const auto transcript =
      plugin_runtime::JsonLines(setup.agent().VersionDir("caller") + "/testplugin.transcript");
  const auto request = std::find_if(transcript.begin(), transcript.end(),
                                    [](const auto& line) { return line["op"] == "rpc-request"; });
  ASSERT_NE(request, transcript.end());
  EXPECT_EQ((*request)["response"]["payload"], "bonjour, run 1 done") << request->dump();
  EXPECT_EQ((*request)["response"]["error"], "") << request->dump();

  // The example's log lines reach the agent's log on their own way, not before the events.
  ASSERT_TRUE(run.WaitForErr("published_by=caller.", kStartUp)) << run.Err();
  const std::string log = run.Err();
  EXPECT_NE(FindRecord(log, {Registered("goexample")}), std::string::npos) << log;
  EXPECT_NE(FindRecord(
                log, {"[INFO] go example plugin ready", "component=goexample", "greeting=bonjour"}),
            std::string::npos)
      << log;
  // Its subscription to "ready." saw the caller become ready.
  EXPECT_NE(FindRecord(log, {"[INFO] plugin ready", "component=goexample", "instance=caller."}),
            std::string::npos)
      << log;
  EXPECT_NE(FindRecord(log, {"[INFO] run requested", "component=goexample", "run=1",
                             "requested_by=caller."}),
            std::string::npos)
      << log;
  EXPECT_NE(FindRecord(log, {"[INFO] run requested", "component=goexample", "run=2",
                             "requested_by=agent-core:plugin-runtime", "published_by=caller."}),
            std::string::npos)
      << log;

  setup.agent().dir().Write("caller-done", "");
  ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));
  ASSERT_TRUE(run.Signal(SIGTERM));
  ASSERT_EQ(run.WaitForExit(kStartUp), 0) << run.Err();
  const std::string stopped = run.Err();
  EXPECT_NE(FindRecord(stopped, {"[INFO] session ended, exiting", "component=goexample"}),
            std::string::npos)
      << stopped;
  EXPECT_NE(FindRecord(stopped, {"plugin exited gracefully", "plugin_id=goexample."}),
            std::string::npos)
      << stopped;
  EXPECT_EQ(FindRecord(stopped, {"termination initiated"}), std::string::npos) << stopped;
}

}  // namespace
}  // namespace belmoric::tests
