// The ordered start and stop through the real program: test plugins started at autostart in the
// plugin manager's order, and a plugin asking the runtime for an ordered stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests::plugin_runtime {
namespace {

using namespace std::chrono_literals;

// The autostart through the real program: a plugin that another requires must have said it is
// ready before that one starts; one nobody requires is not waited for.
TEST(OrderedStartAgentTest, APluginStartsOnlyOnceThePluginItRequiresIsReady) {
  PluginAgent agent;
  agent.InstallTestPlugin("base", "register name=base\nsleep ms=500\nready\n");
  agent.InstallTestPlugin("loner", "register name=loner\nsleep ms=500\nready\n");
  agent.InstallTestPlugin("user", RegisterAndReady("user"));
  agent.dir().Write("plugins/user/1.0.0/manifest.yaml",
                    "plugin_name: user\nplugin_version: 1.0.0\nplatform: linux_amd64\n"
                    "entrypoint: plugin\nstart_mode: autostart\nprovides: [user]\n"
                    "requires: [base]\n");
  agent.Configure({"user", "loner", "base"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr("[DEBUG] autostart sequence complete", kStartUp)) << run.Err();
  const std::string& log = run.Err();

  const std::size_t waited =
      FindRecord(log, {"[DEBUG] autostart: plugin ready signal received plugin=base "});
  const std::size_t user = FindRecord(log, {"[DEBUG] autostart: starting plugin plugin=user "});
  ASSERT_NE(waited, std::string::npos) << log;
  ASSERT_NE(user, std::string::npos) << log;
  EXPECT_LT(waited, user);
  EXPECT_NE(
      FindRecord(log, {"[DEBUG] autostart: skipping ready wait (no dependents) plugin=loner "}),
      std::string::npos)
      << log;
  EXPECT_NE(FindRecord(log, {"autostart sequence complete started=[base user loner]"}),
            std::string::npos)
      << log;

  ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.WaitForExit(kShutdown), 0) << run.Err();
}

// The plugin manager's ordered stop, asked by a plugin over its RPC stream: the named plugins stop
// one at a time, last started first, and the others keep running.
TEST(OrderedStopAgentTest, StopAllOrderedStopsTheNamedPluginsInReverseOrder) {
  PluginAgent agent;
  for (const char* name : {"first", "second", "third", "bystander"})
    agent.InstallTestPlugin(name, RegisterAndReady(name));
  // Named to start last, once the others run: the autostart order breaks ties by name.
  agent.InstallTestPlugin("z-stopper",
                          RegisterAndReady("z-stopper") +
                              "rpc-open\n"
                              "rpc-request exchange=plugin.v1.control method=stop_all_ordered "
                              R"(payload={"only":["first","second","third","unknown"]} )"
                              "timeout_ms=60000\n"
                              "stderr-json level=info msg=ordered-stop-answered\n");
  agent.Configure({"first", "second", "bystander", "third", "z-stopper"});
  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr("ordered-stop-answered", kStartUp)) << run.Err();
  // The stops go on behind a request that the agent stops waiting for after 5 s.
  ASSERT_TRUE(run.WaitForErr("[INFO] plugins stopped in reverse order", kShutdown)) << run.Err();
  const std::string& log = run.Err();

  auto stopped = [&](const std::string& name) {
    return FindRecord(log, {"[INFO] stopping plugin in order plugin=" + name + " "});
  };
  const std::size_t third = stopped("third");
  const std::size_t second = stopped("second");
  const std::size_t first = stopped("first");
  ASSERT_NE(third, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_LT(third, second);
  EXPECT_LT(second, first);
  EXPECT_EQ(stopped("bystander"), std::string::npos);
  EXPECT_EQ(stopped("z-stopper"), std::string::npos);

  std::ifstream transcript(agent.VersionDir("z-stopper") + "/testplugin.transcript");
  nlohmann::json answer;
  for (std::string line; std::getline(transcript, line);) {
    auto step = nlohmann::json::parse(line);
    if (step["op"] == "rpc-request") answer = step;
  }
  ASSERT_TRUE(answer.contains("response")) << answer;
  if (answer["response"]["error"] == "") {
    EXPECT_EQ(answer["response"]["payload"], "stopped") << answer;
  } else {
    EXPECT_EQ(answer["response"]["error"],
              "request to exchange='plugin.v1.control' method='stop_all_ordered' timed out after "
              "5s")
        << answer;
  }

  ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.WaitForExit(kShutdown), 0) << run.Err();
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
