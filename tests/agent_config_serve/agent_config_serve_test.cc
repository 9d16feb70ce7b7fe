// The agent's configuration modules inside the real program: the test plugin registers as
// "database", serves the configuration store from a state file, pushes documents as a backend
// would and records what the agent publishes to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "tests/agent_config_serve/agent_config_steps.h"
#include "tests/fakedb/fake_db.h"
#include "tests/fakedb/store_records.h"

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

// Another process writes `path`.
std::vector<nlohmann::json> WaitForLines(
    const std::string& path, const std::function<bool(const std::vector<nlohmann::json>&)>& done) {
  return plugin_runtime::WaitForJsonLines(path, done, kStartUp);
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

// An outage of the store at start-up, on the real program: the first "database" instance says it
// is ready before it serves the store, so every declaration and read of the agent's start-up
// fails; it then serves, and a backend pushes v10 of agent.runtime, which is applied. The store
// still holds the older v5 waiting in the row's stored slot. When the plugin's next instance is
// ready, the agent catches up on what its start-up missed: a type that was applied since start
// keeps what it has, while a type that was not is given its waiting document.
class AgentConfigOutageTest : public AgentConfigServeTest {
 protected:
  void SetUp() override {
    // At debug level, for the record that ends the engine's start-up.
    agent_.Configure({"database"});
    const std::string waiting = RuntimeDocument(40);
    auto state = fakedb::WriteState({{.ConfigType = "agent.runtime",
                                      .StoredConfig = waiting,
                                      .StoredVersion = 5,
                                      .StoredHash = ConfigHashOf(waiting)},
                                     {.ConfigType = "agent.plugin-lifecycle",
                                      .StoredConfig = kLifecycle,
                                      .StoredVersion = 3,
                                      .StoredHash = ConfigHashOf(kLifecycle)}},
                                    {});
    ASSERT_TRUE(state);
    agent_.dir().Write("store/state.json", *state);
  }

  // The script of the plugin's instances, replaced whole: the running instance keeps reading the
  // file it opened.
  void WriteScript(const std::string& script) {
    const std::string next = agent_.dir().Write("next.script", script);
    std::filesystem::rename(next, agent_.VersionDir("database") + "/testplugin.script");
  }

  static constexpr char kLifecycle[] =
      R"({"critical-job":{"deferral_cap_seconds":14400,"stop_grace_seconds":60},)"
      R"("interactive-session":{"deferral_cap_seconds":0,"stop_grace_seconds":60},)"
      R"("job":{"deferral_cap_seconds":900,"stop_grace_seconds":60}})";
};

TEST_F(AgentConfigOutageTest, AnOlderWaitingDocumentIsNotAppliedOverAPushWhenTheStoreReturns) {
  const std::string state = agent_.dir().File("store/state.json");
  const std::string first = agent_.dir().File("messages-1.jsonl");
  const std::string second = agent_.dir().File("messages-2.jsonl");
  const std::string serve = agent_.dir().File("go-serve");
  const std::string leave = agent_.dir().File("go-exit");
  const std::string ask = agent_.dir().File("go-ask");
  const std::string registration = "register name=database policy=always restart_delay=1\n";
  agent_.InstallTestPlugin("database",
                           registration + "record path=" + first +
                               "\nsubscribe exchange=config.v1.ack topic=agent.\nready\n"
                               "await-file path=" +
                               serve + " timeout_ms=120000\nstore-serve state=" + state + "\n" +
                               ConfigPushStep("agent.runtime", 10, RuntimeDocument(50)) +
                               "await-file path=" + leave + " timeout_ms=120000\nexit status=3\n");

  AgentProcess run = agent_.Serve();
  ASSERT_TRUE(run.WaitForErr("agent config sync initialized", kStartUp)) << run.Err();
  agent_.dir().Write("go-serve", "");
  auto lines = WaitForLines(
      first, [](const auto& lines) { return !Recorded(lines, "config.v1.ack").empty(); });
  auto acks = Recorded(lines, "config.v1.ack");
  ASSERT_EQ(acks.size(), 1u) << run.Err();
  auto pushed = AckOf(acks, "agent.runtime", 10);
  EXPECT_EQ(pushed.result(), config::v1::SYNC_RESULT_APPLIED) << pushed.error_message();
  EXPECT_EQ(pushed.actual_config(), RuntimeDocument(50));

  // The next instance serves the same store, asks once the agent has caught up and holds.
  WriteScript(registration + "store-serve state=" + state + "\nrecord path=" + second +
              "\nsubscribe exchange=config.v1.ack topic=agent.\nready\nawait-file path=" + ask +
              " timeout_ms=120000\n" + ConfigGetStep("agent.heartbeat_interval_seconds") +
              "hold\n");
  agent_.dir().Write("go-exit", "");
  ASSERT_TRUE(run.WaitForErr("database is ready again", kStartUp)) << run.Err();
  // The catch-up goes type by type in the order the types were registered, agent.runtime before
  // agent.plugin-lifecycle: once the lifecycle's waiting document is acknowledged, the runtime
  // type has had its turn.
  lines = WaitForLines(second, [](const auto& lines) {
    for (const auto& line : Recorded(lines, "config.v1.ack")) {
      if (Ack(line).config_type() == "agent.plugin-lifecycle") return true;
    }
    return false;
  });
  agent_.dir().Write("go-ask", "");
  const auto asked = [](const std::vector<nlohmann::json>& steps) {
    return !steps.empty() && steps.back()["op"] == "rpc-request";
  };
  ASSERT_TRUE(asked(WaitForLines(agent_.VersionDir("database") + "/testplugin.transcript", asked)))
      << run.Err();
  Stop(run);

  acks = Recorded(lines, "config.v1.ack");
  auto lifecycle = AckOf(acks, "agent.plugin-lifecycle", 3);
  EXPECT_EQ(lifecycle.result(), config::v1::SYNC_RESULT_APPLIED) << lifecycle.error_message();
  for (const auto& line : acks) {
    const auto ack = Ack(line);
    EXPECT_NE(ack.config_type(), "agent.runtime") << "version " << ack.version();
  }
  EXPECT_EQ(ConfigAnswer(), "50\n");
  auto store = fakedb::FakeDB::New({.state_file = state});
  ASSERT_TRUE(store);
  auto runtime = (*store)->Row("agent.runtime");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->AppliedVersion, 10u);
  EXPECT_EQ(runtime->AppliedConfig, RuntimeDocument(50));
}

}  // namespace
}  // namespace belmoric::tests
