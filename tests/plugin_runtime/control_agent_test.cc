// The control exchange of the plugin runtime asked by a plugin over its RPC stream in the real
// program: a driver plugin, started at autostart, sends every method and records the answers,
// which must be byte for byte what the runtime's own requesters are promised.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

constexpr const char* kInstance = "[a-zA-Z0-9]{8}";

// One request of the driver: the answer is `payload` or the handler's error `error`, which the
// plugin receives as the bus's reply error; a payload of "<demo>" stands for any instance
// identity of demo.
struct Exchange {
  std::string method, request, metadata;
  std::string payload, error;
};

std::string RequestStep(const Exchange& e) {
  std::string step = "rpc-request exchange=plugin.v1.control method=" + e.method;
  if (!e.request.empty()) step += " payload=" + e.request;
  if (!e.metadata.empty()) step += " " + e.metadata;
  return step + " timeout_ms=30000\n";
}

// The responses of the "rpc-request" steps of a plugin's transcript, in order.
std::vector<nlohmann::json> Responses(const std::string& transcript) {
  std::ifstream in(transcript);
  std::vector<nlohmann::json> responses;
  for (std::string line; std::getline(in, line);) {
    auto step = nlohmann::json::parse(line);
    if (step["op"] == "rpc-request") responses.push_back(step.value("response", nlohmann::json()));
  }
  return responses;
}

std::string Manifest(const std::string& version) {
  return "plugin_name: demo\nplugin_version: " + version +
         "\nplatform: linux_amd64\nentrypoint: plugin\nstart_mode: autostart\nprovides: [demo]\n"
         "requires: []\n";
}

// How a requester of the bus sees the error `text` of a handler of the control exchange.
std::string ReplyError(const std::string& method, const std::string& text) {
  if (text.empty()) return "";
  return "RPC error from exchange='plugin.v1.control' method='" + method + "': " + text;
}

void CheckAnswers(const std::vector<Exchange>& asked, const std::vector<nlohmann::json>& got) {
  ASSERT_EQ(got.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const Exchange& e = asked[i];
    SCOPED_TRACE(e.method + " " + e.request + " " + e.metadata);
    ASSERT_TRUE(got[i].is_object()) << got[i];
    EXPECT_EQ(got[i]["error"], ReplyError(e.method, e.error));
    if (e.payload == "<demo>") {
      EXPECT_THAT(got[i]["payload"].get<std::string>(),
                  MatchesRegex(std::string("demo\\.") + kInstance));
    } else {
      EXPECT_EQ(got[i]["payload"], e.payload);
    }
  }
}

TEST(ControlAgentTest, EveryMethodAnswersAPluginWithItsExactTexts) {
  PluginAgent agent;
  // demo 1.0.0 is active; 2.0.0 runs as well; 3.0.0 has lost its executable. The fallback goes
  // to the previous version, 2.0.0.
  agent.InstallTestPlugin("demo", RegisterAndReady("demo"));
  const std::filesystem::path demo = agent.dir().File("plugins/demo");
  const auto testplugin = std::filesystem::read_symlink(demo / "1.0.0/plugin");
  for (const char* version : {"2.0.0", "3.0.0"}) {
    agent.dir().Write("plugins/demo/" + std::string(version) + "/manifest.yaml", Manifest(version));
    agent.dir().Write("plugins/demo/" + std::string(version) + "/install.complete", "");
  }
  agent.dir().Write("plugins/demo/2.0.0/testplugin.script", RegisterAndReady("demo"));
  std::filesystem::create_symlink(testplugin, demo / "2.0.0/plugin");
  agent.dir().Write("plugins/demo/previous.version", "2.0.0\n");

  const std::vector<Exchange> first = {
      {"start", "", "", "", "invalid input provided"},
      {"stop", "", "", "", "invalid input provided"},
      {"get_plugin_instance_id", "", "", "", "invalid input provided"},
      {"get_plugin_instance_id", "demo", "", "", "plugin executable not found"},
      {"start", "../x", "", "", "no plugin versions found for ../x"},
      {"start", "a/b", "", "", "no plugin versions found for a/b"},
      {"start", "demo", "meta.version=../x", "", "version ../x not found for plugin demo"},
      {"start", "demo", "meta.version=a/b", "", "version a/b not found for plugin demo"},
      {"start", "demo", "", "<demo>", ""},
      {"start", "demo", "", "", "plugin demo is already running"},
      {"start", "demo", "meta.version=1.0.0", "",
       "plugin demo is already running with version 1.0.0"},
      {"start", "demo", "meta.version=2.0.0", "<demo>", ""},
      {"get_running_plugins", "", "",
       R"([{"name":"demo","version":"2.0.0"},)"
       R"({"name":"driver","version":"1.0.0"}])",
       ""},
      // Another version stops the running one first; only an exact "true" falls back.
      {"start", "demo", "meta.version=3.0.0 meta.fallback=True", "", "plugin executable not found"},
      {"start", "demo", "meta.version=3.0.0 meta.fallback=TRUE", "", "plugin executable not found"},
      {"get_plugin_instance_id", "demo", "", "", "plugin executable not found"},
      {"start", "demo", "meta.version=3.0.0 meta.fallback=true", "<demo>", ""},
      {"get_plugin_instance_id", "demo", "", "<demo>", ""},
      {"get_workload_state", "demo", "", R"({"busy":false})", ""},
      {"set_pending_upgrade", R"({"plugin":"demo","target_version":"3.0.0","class":"job"})", "",
       "ok", ""},
      {"clear_pending_upgrade", "demo", "", "ok", ""},
      {"expected_host_transition", "", "", "", "<caller>"},
      {"bogus", "", "", "", "unknown method topic: bogus"},
      {"stop_all_ordered", R"({"only":["zeta"]})", "", "stopped", ""},
      // Decoding goes on past the bad member: the driver keeps running, so does demo.
      {"stop_all_ordered", R"({"only":"x","except":["demo","driver"]})", "meta.suspend=TRUE",
       "stopped", ""},
      {"start_all_ordered", R"({"ordered_names":["demo","ghost","driver"],"versions":{"demo":""}})",
       "", R"({"started":["demo"],"failed":{"ghost":"no plugin versions found for ghost"}})", ""},
      {"start_all_ordered", "", "", "started", ""},
      {"are_plugins_stopped", "", "", "<status>", ""},
  };
  std::string script = RegisterAndReady("driver") + "rpc-open\n";
  for (const Exchange& e : first)
    script += RequestStep(e);
  // The second round needs the identity that the first one started; a plugin started by the
  // driver reads its script only then.
  script +=
      "stderr-json level=info msg=first-round-answered\n"
      "await-file path=" +
      agent.dir().File("second-round") +
      " timeout_ms=120000\n"
      "rpc-request exchange=plugin.v1.control method=start payload=finisher\n";
  agent.InstallTestPlugin("driver", script);
  agent.InstallEntrypoint("finisher", "", 0);
  std::filesystem::create_symlink(testplugin, agent.VersionDir("finisher") + "/plugin");
  agent.Configure({"driver"});

  AgentProcess run = agent.Serve();
  ASSERT_TRUE(run.WaitForErr("first-round-answered", kStartUp)) << run.Err();
  auto answers = Responses(agent.VersionDir("driver") + "/testplugin.transcript");
  ASSERT_EQ(answers.size(), first.size()) << run.Err();

  // The answers that depend on identities, checked apart and then left to the table.
  const std::size_t kFirstStart = 8, kUpgrade = 11, kFallback = 16, kLookup = 17,
                    kHostTransition = 21, kStatus = 27;
  ASSERT_EQ(first[kHostTransition].method, "expected_host_transition");
  ASSERT_EQ(first[kStatus].method, "are_plugins_stopped");
  auto text = [&](std::size_t index, const char* key) {
    return answers[index][key].get<std::string>();
  };
  const std::string prefix = ReplyError("expected_host_transition", "x");
  const std::string refusal = text(kHostTransition, "error").substr(prefix.size() - 1);
  EXPECT_THAT(
      refusal,
      MatchesRegex(std::string(R"(unauthorized expected host transition caller "driver\.)") +
                   kInstance + "\""));
  std::vector<Exchange> expected = first;
  expected[kHostTransition].error = refusal;
  const std::string fallen_back = text(kFallback, "payload");
  EXPECT_NE(text(kFirstStart, "payload"), text(kUpgrade, "payload"));
  EXPECT_NE(text(kUpgrade, "payload"), fallen_back);
  EXPECT_EQ(text(kLookup, "payload"), fallen_back);
  EXPECT_EQ(answers[kLookup]["metadata"]["version"], "2.0.0");
  // Both arrays are always written; the running identities come in no fixed order.
  const std::string status = text(kStatus, "payload");
  EXPECT_TRUE(
      status.starts_with(R"({"all_stopped":false,"stopped_plugins":[],"running_plugins":[)"))
      << status;
  EXPECT_THAT(nlohmann::json::parse(status)["running_plugins"].get<std::vector<std::string>>(),
              UnorderedElementsAre(fallen_back, ::testing::StartsWith("driver.")));
  expected[kStatus].payload = status;
  CheckAnswers(expected, answers);

  std::ifstream active(demo / "active.version");
  std::string pointer;
  std::getline(active, pointer);
  EXPECT_EQ(pointer, "2.0.0");
  const std::string& log = run.Err();
  EXPECT_NE(FindRecord(log, {"[INFO] stopping current plugin instance to start with different "
                             "version",
                             "current_version=1.0.0", "new_version=2.0.0"}),
            std::string::npos)
      << log;
  EXPECT_NE(FindRecord(log, {"[WARN] plugin stop request used default filters"}),
            std::string::npos);
  EXPECT_NE(FindRecord(log, {"[INFO] keeping plugins running", "plugins=[demo driver]"}),
            std::string::npos);
  EXPECT_NE(FindRecord(log, {"[INFO] normal shutdown, using sequential ordered shutdown"}),
            std::string::npos);
  EXPECT_EQ(FindRecord(log, {"suspend-triggered shutdown"}), std::string::npos);

  // Stopped once, then no longer there.
  const std::vector<Exchange> second = {
      {"stop", fallen_back, "", "stopped", ""},
      {"stop", fallen_back, "", "", "plugin " + fallen_back + " not found"},
      {"get_plugin_instance_id", "demo", "", "", "plugin executable not found"},
  };
  std::string finisher = RegisterAndReady("finisher") + "rpc-open\n";
  for (const Exchange& e : second)
    finisher += RequestStep(e);
  agent.dir().Write("plugins/finisher/1.0.0/testplugin.script",
                    finisher + "stderr-json level=info msg=second-round-answered\n");
  agent.dir().Write("second-round", "");
  ASSERT_TRUE(run.WaitForErr("second-round-answered", kStartUp)) << run.Err();
  CheckAnswers(second, Responses(agent.VersionDir("finisher") + "/testplugin.transcript"));

  ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.WaitForExit(kShutdown), 0) << run.Err();
}

}  // namespace
}  // namespace belmoric::tests::plugin_runtime
