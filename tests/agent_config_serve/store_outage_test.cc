// The agent's configuration sync on the real program while its "database" goes away and comes
// back: a plugin "relay" pushes agent.runtime as a backend would and records every
// acknowledgement; the test plugin as "database" serves the store from a state file, keeps an
// older document waiting in the row's stored slot, and is stopped, killed and restarted. A burst
// of pushes while the agent's receiver is held up overflows its subscription queue, so that
// pushes are dropped and recovered from the stored slot.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "tests/agent_config_serve/agent_config_steps.h"
#include "tests/fakedb/fake_db.h"
#include "tests/fakedb/store_records.h"

namespace belmoric::tests {
namespace {

using namespace std::chrono_literals;
using plugin_runtime::ConfigHashOf;
using plugin_runtime::ConfigPushStep;
using plugin_runtime::JsonLines;
using plugin_runtime::kShutdown;
using plugin_runtime::kStartUp;
using plugin_runtime::PluginAgent;
using plugin_runtime::Recorded;

constexpr char kRuntime[] = "agent.runtime";
// The document that waits in the stored slot: older than every document pushed in the run.
constexpr std::uint64_t kWaiting = 5;
constexpr std::uint64_t kLast = 311;

// Version v of agent.runtime carries the heartbeat v, so that what is in effect names its version.
std::string PushSteps(std::uint64_t from, std::uint64_t to) {
  std::string steps;
  for (std::uint64_t version = from; version <= to; ++version)
    steps += ConfigPushStep(kRuntime, version, RuntimeDocument(static_cast<int>(version)));
  return steps;
}

class StoreOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_.Configure({"database", "relay"});
    Write("store/.keep", "");
  }

  std::string File(const std::string& name) const { return agent_.dir().File(name); }
  void Write(const std::string& name, const std::string& content = "") {
    agent_.dir().Write(name, content);
  }
  std::string Await(const std::string& name) const {
    return "await-file path=" + File(name) + " timeout_ms=300000\n";
  }
  std::string Serve() const { return "store-serve state=" + File("store/state.json") + "\n"; }
  static std::string Registration() {
    return "register name=database policy=always restart_delay=1\n";
  }
  // Records every acknowledgement, then serves what `before_ready` says, says it is ready, and
  // holds after `after_ready`.
  std::string Database(int instance, const std::string& before_ready,
                       const std::string& after_ready) const {
    return Registration() + "report path=" + File("db-" + std::to_string(instance) + ".json") +
           "\n" + before_ready +
           "record path=" + File("db-" + std::to_string(instance) + ".jsonl") +
           "\nsubscribe exchange=config.v1.ack topic=agent.\nready\n" + after_ready + "hold\n";
  }
  // The next instance of the "database", which registers and waits for "go-return" before it
  // serves the store, so that the agent's requests fail at once until then; once the agent has
  // caught up it answers "go-ask" with the heartbeat in effect.
  void NextDatabase(const std::string& serving) {
    const std::string next = agent_.dir().Write(
        "next.script",
        Database(2, Await("go-return") + Serve() + serving,
                 Await("go-ask") + ConfigGetStep("agent.heartbeat_interval_seconds")));
    std::filesystem::rename(next, agent_.VersionDir("database") + "/testplugin.script");
  }
  // The relay: each phase waits for its file and then pushes its versions.
  void InstallRelay(const std::vector<std::pair<std::string, std::string>>& phases) {
    std::string script = "register name=relay\nrecord path=" + File("relay.jsonl") +
                         "\nsubscribe exchange=config.v1.ack topic=agent.\nready\n";
    for (const auto& [go, pushes] : phases)
      script += Await(go) + pushes;
    agent_.InstallTestPlugin("relay", script + "hold\n");
  }

  // The lines of `path` once `done` holds for them; the agent's output is collected meanwhile, so
  // that it never waits on a full pipe.
  static std::vector<nlohmann::json> WaitForLines(
      AgentProcess& run, const std::string& path,
      const std::function<bool(const std::vector<nlohmann::json>&)>& done) {
    return plugin_runtime::WaitForJsonLines(run, path, done, kStartUp);
  }
  std::vector<nlohmann::json> WaitForSteps(
      AgentProcess& run, const std::string& plugin,
      const std::function<bool(const std::vector<nlohmann::json>&)>& done) const {
    return WaitForLines(run, agent_.VersionDir(plugin) + "/testplugin.transcript", done);
  }

  // The relay has subscribed to the acknowledgements once it has said it is ready.
  void WaitForRelay(AgentProcess& run) {
    const auto ready = [](const std::vector<nlohmann::json>& steps) {
      return std::ranges::any_of(steps, [](const auto& step) { return step["op"] == "ready"; });
    };
    ASSERT_TRUE(ready(WaitForSteps(run, "relay", ready))) << run.Err();
  }

  pid_t DatabasePid(int instance) const {
    std::ifstream in(File("db-" + std::to_string(instance) + ".json"));
    const auto report = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(report.is_object() && report.contains("pid")) << report.dump();
    return report.value("pid", 0);
  }

  // Waits until the relay has seen `version` acknowledged.
  void WaitForAck(std::uint64_t version, AgentProcess& run) {
    const auto acknowledged = [version](const std::vector<nlohmann::json>& lines) {
      return Acknowledged(lines, kRuntime, version);
    };
    ASSERT_TRUE(acknowledged(WaitForLines(run, File("relay.jsonl"), acknowledged))) << run.Err();
  }

  std::optional<configsync::Entry> StoredRow() const {
    auto store = fakedb::FakeDB::New({.state_file = File("store/state.json")});
    if (!store) return std::nullopt;
    return (*store)->Row(kRuntime);
  }
  // Waits until the store records `version` as applied; the version it records last otherwise.
  std::uint64_t WaitForApplied(std::uint64_t version, AgentProcess& run) const {
    std::uint64_t applied = 0;
    run.CollectUntil(
        [&] {
          if (auto row = StoredRow()) applied = row->AppliedVersion;
          return applied == version;
        },
        30s);
    return applied;
  }

  // The first instance when it serves from the start: it pushes v10 at "go-10", and then keeps
  // the older v5 waiting in the stored slot.
  std::string ServingDatabase(const std::string& misbehaviour) const {
    return Database(1, Serve() + misbehaviour,
                    Await("go-10") + PushSteps(10, 10) +
                        StoredSlotStep(kRuntime, kWaiting, RuntimeDocument(40)) + Await("go-end"));
  }

  // Once the engine and the relay are up, lets the first instance go on at `go` and waits until
  // its v10 is acknowledged.
  void PushTen(AgentProcess& run, const std::string& go) {
    ASSERT_TRUE(run.WaitForErr("agent config sync initialized", kStartUp)) << run.Err();
    WaitForRelay(run);
    Write(go);
    WaitForAck(10, run);
  }

  void Kill(int instance) { ASSERT_EQ(::kill(DatabasePid(instance), SIGKILL), 0); }

  static void Stop(AgentProcess& run) {
    ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));
    ASSERT_TRUE(run.Signal(SIGTERM));
    EXPECT_EQ(run.WaitForExit(kShutdown), 0) << run.Err();
  }

  // Lets the "database" ask for the heartbeat in effect, stops the agent and returns the answer.
  std::string AskAndStop(AgentProcess& run) {
    Write("go-ask");
    const auto asked = [](const std::vector<nlohmann::json>& steps) {
      return !steps.empty() && steps.back()["op"] == "rpc-request";
    };
    const auto steps = WaitForSteps(run, "database", asked);
    Stop(run);
    EXPECT_TRUE(asked(steps)) << run.Err();
    return asked(steps) ? steps.back()["response"]["payload"].get<std::string>() : "";
  }

  // The run's end, the same for every order: the last push is in effect and recorded, and the
  // document that waited was never applied over the newer ones.
  void ExpectNewestWins(AgentProcess& run) {
    EXPECT_EQ(WaitForApplied(kLast, run), kLast) << run.Err();
    EXPECT_EQ(AskAndStop(run), std::to_string(kLast) + "\n");
    const auto row = StoredRow();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->AppliedConfig, RuntimeDocument(static_cast<int>(kLast)));
    for (const auto& line : Recorded(JsonLines(File("relay.jsonl")), "config.v1.ack")) {
      EXPECT_NE(Ack(line).version(), kWaiting) << "the waiting document was acknowledged";
    }
  }

  // Waits until the first instance has put the waiting document into the stored slot.
  void WaitForWaitingDocument(AgentProcess& run) {
    const auto stored = [](const std::vector<nlohmann::json>& steps) {
      return !steps.empty() && steps.back()["op"] == "store-call";
    };
    const auto steps = WaitForSteps(run, "database", stored);
    ASSERT_TRUE(stored(steps));
    EXPECT_EQ(steps.back()["reply"], R"({"success":true})");
  }

  PluginAgent agent_;
};

// The fault as it was seen: the store is away at start, so the waiting v5 is not read; v10 is
// pushed and applied once it serves. The "database" is then stopped while the relay pushes
// v11..v310: the receiver waits on a store that does not answer, pushes are dropped and the
// recovery cannot read the stored slot. The instance is killed; v311 comes while it is away, and
// the next instance serves again.
TEST_F(StoreOutageTest, OutageDropReturn) {
  Write("store/state.json", *fakedb::WriteState({{.ConfigType = kRuntime,
                                                  .StoredConfig = RuntimeDocument(40),
                                                  .StoredVersion = kWaiting,
                                                  .StoredHash = ConfigHashOf(RuntimeDocument(40))}},
                                                {}));
  agent_.InstallTestPlugin(
      "database",
      Database(1, "", Await("go-serve") + Serve() + PushSteps(10, 10) + Await("go-end")));
  InstallRelay({{"go-push", PushSteps(11, 310)}, {"go-last", PushSteps(kLast, kLast)}});
  AgentProcess run = agent_.Serve();
  PushTen(run, "go-serve");

  ASSERT_EQ(::kill(DatabasePid(1), SIGSTOP), 0);
  Write("go-push");
  ASSERT_TRUE(run.WaitForErr("config sync pushes dropped", kStartUp)) << run.Err();
  NextDatabase("");
  Kill(1);
  WaitForAck(310, run);
  Write("go-last");
  WaitForAck(kLast, run);
  Write("go-return");
  ExpectNewestWins(run);
}

// Pushes are dropped while the store answers, slowly: the recovery reads the waiting v5, which is
// older than what was pushed. The store then goes away for v311 and comes back.
TEST_F(StoreOutageTest, DropOutageReturn) {
  agent_.InstallTestPlugin(
      "database", ServingDatabase("store-misbehave method=set_applied_config delay_ms=100\n"));
  InstallRelay({{"go-push", PushSteps(11, 310)}, {"go-last", PushSteps(kLast, kLast)}});
  AgentProcess run = agent_.Serve();
  PushTen(run, "go-10");
  WaitForWaitingDocument(run);

  Write("go-push");
  WaitForAck(310, run);
  EXPECT_TRUE(run.WaitForErr("config sync pushes dropped", 1s)) << "no push was dropped";
  EXPECT_EQ(WaitForApplied(310, run), 310u);

  NextDatabase("");
  Kill(1);
  Write("go-last");
  WaitForAck(kLast, run);
  Write("go-return");
  ExpectNewestWins(run);
}

// The store goes away and v11 is applied without being recorded; the next instance serves again,
// slowly, and only then are pushes dropped, with v5 still waiting.
TEST_F(StoreOutageTest, OutageReturnDrop) {
  agent_.InstallTestPlugin("database", ServingDatabase(""));
  InstallRelay({{"go-away", PushSteps(11, 11)}, {"go-push", PushSteps(12, kLast)}});
  AgentProcess run = agent_.Serve();
  PushTen(run, "go-10");
  WaitForWaitingDocument(run);

  NextDatabase("store-misbehave method=set_applied_config delay_ms=100\n");
  Kill(1);
  Write("go-away");
  WaitForAck(11, run);
  Write("go-return");
  // The document applied while the store was away is recorded before anything newer is taken.
  EXPECT_EQ(WaitForApplied(11, run), 11u) << run.Err();

  Write("go-push");
  WaitForAck(kLast, run);
  EXPECT_TRUE(run.WaitForErr("config sync pushes dropped", 1s)) << "no push was dropped";
  ExpectNewestWins(run);
}

// A document applied while the store write failed ("database" died during set_applied_config) is
// recorded when the next instance is ready, so the next start of the agent applies it and not the
// document the store held before.
TEST_F(StoreOutageTest, ADocumentAppliedButNotRecordedIsRecordedWhenTheStoreReturns) {
  Write("store/state.json",
        *fakedb::WriteState({{.ConfigType = kRuntime,
                              .AppliedConfig = RuntimeDocument(45),
                              .AppliedVersion = 6,
                              .AppliedHash = ConfigHashOf(RuntimeDocument(45))}},
                            {}));
  agent_.Configure({"database"});
  agent_.InstallTestPlugin(
      "database", Database(1, Serve() + "store-misbehave method=set_applied_config silent\n",
                           Await("go-10") + PushSteps(10, 10) +
                               "store-wait method=set_applied_config requests=1\nexit status=3\n"));
  {
    AgentProcess run = agent_.Serve();
    ASSERT_TRUE(run.WaitForErr("agent config sync initialized", kStartUp)) << run.Err();
    NextDatabase("");
    Write("go-10");
    ASSERT_TRUE(run.WaitForErr("failed to persist config (applied in-memory only)", kStartUp))
        << run.Err();
    Write("go-return");
    EXPECT_EQ(WaitForApplied(10, run), 10u) << run.Err();
    Stop(run);
  }

  const std::string next = agent_.dir().Write(
      "next.script",
      Database(3, Serve(), Await("go-ask") + ConfigGetStep("agent.heartbeat_interval_seconds")));
  std::filesystem::rename(next, agent_.VersionDir("database") + "/testplugin.script");
  AgentProcess run = agent_.Serve();
  ASSERT_TRUE(run.WaitForErr("agent config sync initialized", kStartUp)) << run.Err();
  EXPECT_EQ(AskAndStop(run), "10\n");
}

}  // namespace
}  // namespace belmoric::tests
