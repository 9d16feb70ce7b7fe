// The agent's configuration modules inside the real program: the test plugin registers as
// "database", serves the configuration store from a state file, pushes documents as a backend
// would and records what the agent publishes to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "proto/config/config_sync.pb.h"
#include "tests/fakedb/store_records.h"
#include "tests/plugin_runtime/config_push_step.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests {
namespace {

using namespace std::chrono_literals;
using plugin_runtime::ConfigHashOf;
using plugin_runtime::ConfigPushStep;
using plugin_runtime::FindRecord;
using plugin_runtime::JsonLines;
using plugin_runtime::PluginAgent;
using plugin_runtime::Recorded;
using plugin_runtime::RecordedPayload;

constexpr auto kStartUp = 60s;
constexpr auto kShutdown = 60s;

std::string RuntimeDocument(int heartbeat) {
  return R"({"heartbeat_interval_seconds":)" + std::to_string(heartbeat) +
         R"(,"plugin_start_timeout_seconds":60,"rpc_default_timeout_seconds":10,)"
         R"("manifest_interval_seconds":330,"manifest_connect_jitter_seconds":60})";
}

// Another process writes `path`.
std::vector<nlohmann::json> WaitForLines(
    const std::string& path, const std::function<bool(const std::vector<nlohmann::json>&)>& done) {
  return plugin_runtime::WaitForJsonLines(path, done, kStartUp);
}

config::v1::ConfigSyncAck Ack(const nlohmann::json& line) {
  config::v1::ConfigSyncAck ack;
  EXPECT_TRUE(ack.ParseFromString(RecordedPayload(line)));
  return ack;
}

// The acknowledgement of one push; types are handled apart, so their acknowledgements may come
// in any order.
config::v1::ConfigSyncAck AckOf(const std::vector<nlohmann::json>& lines, const std::string& type,
                                std::uint64_t version) {
  for (const auto& line : lines) {
    auto ack = Ack(line);
    if (ack.config_type() == type && ack.version() == version) return ack;
  }
  ADD_FAILURE() << "no acknowledgement of " << type << " version " << version;
  return {};
}

// The "get" of one key on "config.v1.service", as the transcript of the script holds its answer.
std::string ConfigGetStep(const std::string& key) {
  return "rpc-request exchange=config.v1.service method=get meta.X-Config-Key=" + key + "\n";
}

class AgentConfigServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_.Configure({"database"});
    // Info until the stored levels say otherwise.
    agent_.dir().Write("etc/belmoric-settings.conf",
                       "[agent]\nplugins = [\"database\"]\n[logging]\nlevel = \"info\"\n"
                       "[[logging.outputs]]\ntype = \"stderr\"\n");
    const std::string levels = R"({"global_level":"debug","components":{}})";
    const std::string runtime = RuntimeDocument(45);
    auto state = fakedb::WriteState({{.ConfigType = "agent.log-levels",
                                      .AppliedConfig = levels,
                                      .AppliedVersion = 1,
                                      .AppliedHash = ConfigHashOf(levels)},
                                     {.ConfigType = "agent.runtime",
                                      .AppliedConfig = runtime,
                                      .AppliedVersion = 6,
                                      .AppliedHash = ConfigHashOf(runtime)}},
                                    {});
    ASSERT_TRUE(state);
    agent_.dir().Write("store/state.json", *state);
  }

  // The script of one agent run: the store served and every message recorded before "ready",
  // then, once the agent's start-up reads are done, `steps`; the plugin then holds until the
  // agent ends its streams.
  void InstallDatabase(const std::string& messages, const std::string& steps) {
    const std::string script =
        "register name=database\n"
        "store-serve state=" +
        agent_.dir().File("store/state.json") + "\n" + "record path=" + messages + "\n" +
        "subscribe exchange=agent.v1.internal topic=logging_changed\n"
        "subscribe exchange=plugin.v1.event topic=autostart.changed\n"
        "subscribe exchange=config.v1.ack topic=agent.\n"
        "ready\n"
        // Four types declared and read twice each, and the log levels read once.
        "store-wait requests=13\n" +
        steps + "hold\n";
    if (std::filesystem::exists(agent_.VersionDir("database"))) {
      agent_.dir().Write("plugins/database/1.0.0/testplugin.script", script);
    } else {
      agent_.InstallTestPlugin("database", script);
    }
  }

  void Stop(AgentProcess& run) {
    ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));
    ASSERT_TRUE(run.Signal(SIGTERM));
    EXPECT_EQ(run.WaitForExit(kShutdown), 0) << run.Err();
  }

  std::vector<nlohmann::json> Transcript() const {
    return JsonLines(agent_.VersionDir("database") + "/testplugin.transcript");
  }

  // The answer of the one "rpc-request" step of the run.
  std::string ConfigAnswer() const {
    for (const auto& step : Transcript()) {
      if (step["op"] == "rpc-request") {
        EXPECT_EQ(step["code"], 0) << step.dump();
        EXPECT_EQ(step["response"]["error"], "") << step.dump();
        return step["response"]["payload"].get<std::string>();
      }
    }
    ADD_FAILURE() << "no rpc-request step in the transcript";
    return "";
  }

  PluginAgent agent_;
};

TEST_F(AgentConfigServeTest, StoredLevelsRuntimeRowsAndPushesSurviveARestart) {
  const std::string messages = agent_.dir().File("messages-1.jsonl");
  const std::string runtime50 = RuntimeDocument(50);
  InstallDatabase(messages,
                  ConfigGetStep("agent.heartbeat_interval_seconds") +
                      ConfigPushStep("agent.runtime", 7, runtime50) +
                      ConfigPushStep("agent.runtime", 8, runtime50) +
                      ConfigPushStep("agent.plugins", 3, R"({"autostart":["database"]})"));
  {
    AgentProcess run = agent_.Serve();
    ASSERT_TRUE(run.WaitForErr("persisted log config applied", kStartUp)) << run.Err();
    auto lines = WaitForLines(messages, [](const auto& lines) {
      return Recorded(lines, "config.v1.ack").size() >= 3 &&
             !Recorded(lines, "plugin.v1.event").empty();
    });
    ASSERT_TRUE(run.WaitForErr("agent config sync initialized", kStartUp)) << run.Err();
    Stop(run);

    // The stored global level is in force from the record on.
    const std::string& err = run.Err();
    const std::size_t applied = FindRecord(err, {"persisted log config applied"});
    ASSERT_NE(applied, std::string::npos);
    EXPECT_NE(err.find("[DEBUG]", applied), std::string::npos) << err;

    auto logging = Recorded(lines, "agent.v1.internal");
    ASSERT_EQ(logging.size(), 1u);
    EXPECT_EQ(logging[0]["topic"], "logging_changed");
    EXPECT_EQ(logging[0]["source"], "agent-core:logging-config");
    EXPECT_EQ(RecordedPayload(logging[0]), R"({"has_trace":false})");

    EXPECT_EQ(ConfigAnswer(), "45\n");

    auto acks = Recorded(lines, "config.v1.ack");
    ASSERT_EQ(acks.size(), 3u);
    auto applied50 = AckOf(acks, "agent.runtime", 7);
    EXPECT_EQ(applied50.result(), config::v1::SYNC_RESULT_APPLIED) << applied50.error_message();
    EXPECT_EQ(applied50.actual_config(), runtime50);
    EXPECT_EQ(applied50.actual_hash(), ConfigHashOf(runtime50));
    auto same = AckOf(acks, "agent.runtime", 8);
    EXPECT_EQ(same.result(), config::v1::SYNC_RESULT_NO_CHANGE);
    EXPECT_EQ(same.actual_hash(), ConfigHashOf(runtime50));
    auto plugins = AckOf(acks, "agent.plugins", 3);
    EXPECT_EQ(plugins.result(), config::v1::SYNC_RESULT_APPLIED) << plugins.error_message();

    auto events = Recorded(lines, "plugin.v1.event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["topic"], "autostart.changed");
    EXPECT_EQ(events[0]["source"], "agent-core:agent-config");
    EXPECT_EQ(RecordedPayload(events[0]), "agent.plugins");
    EXPECT_EQ(events[0]["metadata"], nlohmann::json::object());
  }

  // The same state file: the applied runtime row is in force again before any push.
  const std::string again = agent_.dir().File("messages-2.jsonl");
  InstallDatabase(again, ConfigGetStep("agent.heartbeat_interval_seconds") +
                             ConfigPushStep("agent.runtime", 9, runtime50));
  AgentProcess run = agent_.Serve();
  auto lines = WaitForLines(
      again, [](const auto& lines) { return !Recorded(lines, "config.v1.ack").empty(); });
  Stop(run);
  EXPECT_EQ(ConfigAnswer(), "50\n");
  auto acks = Recorded(lines, "config.v1.ack");
  ASSERT_EQ(acks.size(), 1u) << run.Err();
  auto ack = AckOf(acks, "agent.runtime", 9);
  EXPECT_EQ(ack.result(), config::v1::SYNC_RESULT_NO_CHANGE) << ack.error_message();
  // The persisted autostart list was re-applied at start and announced.
  auto events = Recorded(lines, "plugin.v1.event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["topic"], "autostart.changed");
}

}  // namespace
}  // namespace belmoric::tests
