// Reconcile passes inside the real program: the periodic and delayed upgrade checkers against the
// signed test repository, running plugins replaced, rolled back and parked as real children, and
// parked upgrades released by an idle report or by the gateway's force-apply command. Each
// packaged entrypoint leaves its process id beside itself, so the test sees which process runs.
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "proto/config/config_sync.pb.h"
#include "tests/plugin_manager_agent/reconcile_agent_fixture.h"
#include "tests/plugin_runtime/agent_steps.h"
#include "tests/plugin_runtime/config_push_step.h"

namespace belmoric::tests::plugin_manager_agent {
namespace {

using namespace std::chrono_literals;
using plugin_runtime::FindRecord;
using plugin_runtime::Registered;

constexpr auto kStartUp = kReconcileStartUp;
// The delayed check must come once the autostart sequence has begun, which holds every pass back
// until the last plugin of its roster has registered: after the start of the modules that follow
// the plugin manager, which takes a fraction of the plugins' start.
#if defined(__SANITIZE_THREAD__)
constexpr std::string_view kDelayedCheck = "10s";
#else
constexpr std::string_view kDelayedCheck = "3s";
#endif

// Started last, after ui: registers only once the file `open` appears, so that until then the
// autostart sequence waits for it and the delayed check with it.
fixtures::PluginSpec Gate(const std::filesystem::path& open) {
  return {.name = "gate",
          .version = "1.0",
          .requires_ = {"ui"},
          .script = TestPluginEntrypoint("await-file path=" + open.string() +
                                         " timeout_ms=120000\nregister name=gate version=1.0\n"
                                         "ready\n")};
}

// Ends before it registers, so it never starts.
fixtures::PluginSpec BrokenApp(const std::string& version) {
  return {.name = "app", .version = version, .script = "#!/bin/sh\nexit 3\n", .latest = true};
}

// Requires "app" and only runs: the link of a chain app <- mid <- ui.
fixtures::PluginSpec Mid() {
  return {.name = "mid",
          .version = "1.0",
          .requires_ = {"app"},
          .script = PidEntrypoint("register name=mid version=1.0\nready\n")};
}

// Watches the runtime's health snapshots until one shows a parked change, says so in a workload
// report the agent logs, then publishes the force-apply command in `command` each time a file
// `go.<n>` appears beside it: twice the command itself, then the one in `command.stale`.
fixtures::PluginSpec Gateway(const std::filesystem::path& command) {
  const std::string dir = command.parent_path().string();
  std::string steps =
      "register name=api-gateway version=1.0\nready\nreceive\n"
      "subscribe exchange=agent-health.v1.event topic=runtime\n"
      "expect-message topic=runtime contains=pending_deferred timeout_ms=120000\n"
      "workload state=IDLE detail=snapshot-seen\n";
  for (const auto& [go, payload] :
       std::vector<std::pair<std::string, std::string>>{{"go.1", command.string()},
                                                        {"go.2", command.string()},
                                                        {"go.3", command.string() + ".stale"}}) {
    steps +=
        "await-file path=" + dir + "/" + go + " timeout_ms=120000\n" +
        "publish exchange=plugin.lifecycle.v1.command topic=force-apply meta.command_id=" + go +
        " payload_file=" + payload + "\n";
  }
  return {.name = "api-gateway", .version = "1.0", .script = TestPluginEntrypoint(steps)};
}

// The first instance publishes the command in `command` once the file `go` appears beside it,
// then ends; the runtime starts the next instance, which only runs.
fixtures::PluginSpec OneShotGateway(const std::filesystem::path& command) {
  const std::string first = TestPluginEntrypoint(
      "register name=api-gateway version=1.0 policy=always restart_delay=1\nready\n"
      "await-file path=" +
      (command.parent_path() / "go").string() + " timeout_ms=120000\n" +
      "publish exchange=plugin.lifecycle.v1.command topic=force-apply meta.command_id=early "
      "payload_file=" +
      command.string() + "\nexit status=1\n");
  const std::string next = TestPluginEntrypoint(
      "register name=api-gateway version=1.0 policy=always restart_delay=1\nready\n");
  // The first run leaves a marker; every later run takes the other steps.
  const std::string marker = "\"${0%/*}/first-ran\"";
  return {.name = "api-gateway",
          .version = "1.0",
          .script = "#!/bin/bash\nif [ -e " + marker + " ]; then\n" +
                    next.substr(next.find('\n') + 1) + "fi\ntouch " + marker + "\n" +
                    first.substr(first.find('\n') + 1)};
}

class ReconcileAgentTest : public ReconcileAgentFixture {
 protected:
  // Where the gateway's commands and the files that release them go.
  const std::filesystem::path commands_ = setup_.agent().dir().path() / "commands";
  const std::filesystem::path command_ = commands_ / "force-apply.json";
  // Never created: the dependent stays busy.
  const std::filesystem::path never_idle_ = setup_.agent().dir().path() / "never";

  // Opened while a first run installs, so that its autostart completes.
  const std::filesystem::path gate_open_ = setup_.agent().dir().path() / "gate-open";

  // Installs app 1.0 with `others` and the gate, which requires ui, in a first run; returns the
  // catalog served.
  std::vector<fixtures::PluginSpec> InstallWithGate(std::vector<fixtures::PluginSpec> others,
                                                    std::vector<std::string> roster) {
    others.push_back(Gate(gate_open_));
    roster.push_back("gate");
    std::ofstream(gate_open_.string()).flush();
    std::vector<fixtures::PluginSpec> catalog = InstallApp(others, roster);
    std::filesystem::remove(gate_open_);
    return catalog;
  }

  // Runs the agent with `roster` and the gate on the installed store, where only one pass looks
  // at the catalog: the delayed check, which counts from the plugin manager's start and not from
  // its plugins', and waits behind the autostart sequence until ServeOnceUiIsBusy opens the gate.
  // The idle listener's sweep (30 s unless `settings` set it) is armed only once the pass parks
  // an upgrade.
  AgentProcess ServeWithOneDelayedPass(std::vector<std::string> roster,
                                       const std::string& settings = "") {
    roster.push_back("gate");
    setup_.Configure(roster, std::string("agent.plugin_upgrade_before_start = skip\n"
                                         "agent.plugin_check_interval = skip\n"
                                         "agent.plugin_upgrade_after_start = ") +
                                 std::string(kDelayedCheck) + "\n" + settings);
    asked_before_run_ = setup_.server().Requests(kIndex);
    return setup_.Serve();
  }

  // Serves `catalog` once ui's busy report is in, then opens the gate, so that the one pass finds
  // the upgrade in it and the plugins running; the pass must not have asked before.
  void ServeOnceUiIsBusy(AgentProcess& run, const std::vector<fixtures::PluginSpec>& catalog) {
    ASSERT_NO_FATAL_FAILURE(AwaitUiBusyReport(run));
    setup_.repo().Build(catalog);
    ASSERT_EQ(setup_.server().Requests(kIndex), asked_before_run_)
        << "the delayed check came before the plugins ran\n"
        << run.Err();
    std::ofstream(gate_open_.string()).flush();
    ASSERT_TRUE(run.WaitForErr("autostart complete", kStartUp)) << run.Err();
  }

 private:
  int asked_before_run_ = 0;
};

TEST_F(ReconcileAgentTest, ThePeriodicPassReplacesTheRunningPluginWithTheNewCatalogVersion) {
  setup_.repo().Build({App("1.0")});
  setup_.Configure({"app"}, "agent.plugin_check_interval = 2s\n");
  AgentProcess run = setup_.Serve();
  const pid_t first = StartedPid(run);

  setup_.repo().Build({App("1.0"), App("1.1")});
  ASSERT_TRUE(run.WaitForErr("plugin upgraded", kStartUp)) << run.Err();
  EXPECT_NE(FindRecord(run.Err(), {"[INFO] plugin upgraded", "plugin=app", "old_version=1.0",
                                   "new_version=1.1"}),
            std::string::npos)
      << run.Err();
  EXPECT_TRUE(Ends(first, 20s));
  EXPECT_TRUE(Alive(PidOf("app", "1.1")));
  EXPECT_EQ(Pointer(shared::kActiveVersionFile), "1.1");
  EXPECT_EQ(Pointer(shared::kPreviousVersionFile), "1.0");
  StopsCleanlyOnSigterm(run);
}

TEST_F(ReconcileAgentTest, ThePeriodicPassRollsABrokenVersionBackToANewProcessOfTheOldOne) {
  setup_.repo().Build({App("1.0")});
  setup_.Configure({"app"}, "agent.plugin_check_interval = 2s\n");
  AgentProcess run = setup_.Serve();
  const pid_t first = StartedPid(run);

  setup_.repo().Build({App("1.0"), BrokenApp("1.2")});
  ASSERT_TRUE(run.WaitForErr("start failed, rolled back: ", kStartUp)) << run.Err();
  EXPECT_NE(FindRecord(run.Err(), {"failed to check plugin", "start failed, rolled back: "}),
            std::string::npos)
      << run.Err();
  // Served 1.0 again, the passes leave the rolled-back process alone.
  setup_.repo().Build({App("1.0")});
  AwaitPassOnCurrentIndex(run);
  EXPECT_TRUE(Ends(first, 20s));
  const pid_t rolled_back = PidOf("app", "1.0");
  EXPECT_NE(rolled_back, first);
  EXPECT_TRUE(Alive(rolled_back)) << "a new 1.0 process";
  EXPECT_EQ(Pointer(shared::kActiveVersionFile), "1.0");
  EXPECT_EQ(Pointer(shared::kPreviousVersionFile), "1.0");
  StopsCleanlyOnSigterm(run);
}

TEST_F(ReconcileAgentTest, WithoutPeriodicPassesTheDelayedCheckAsksForTheIndexOnce) {
  setup_.repo().Build({App("1.0")});
  setup_.Configure({"app"},
                   "agent.plugin_check_interval = skip\n"
                   "agent.plugin_upgrade_after_start = 1s\n");
  AgentProcess run = setup_.Serve();
  // The check before the start and the delayed one, a second after a start-up that a loaded
  // machine can make last longer than the fixture's usual wait.
  ASSERT_TRUE(setup_.server().WaitForRequests(kIndex, 2, kStartUp)) << run.Err();
  // A periodic checker at even the shortest interval would have asked again within 5 s.
  EXPECT_FALSE(setup_.server().WaitForRequests(kIndex, 3, 5s));
  EXPECT_EQ(setup_.server().Requests(kIndex), 2);
  StopsCleanlyOnSigterm(run);
}

TEST_F(ReconcileAgentTest, ABusyDependentParksTheUpgradeUntilItsIdleReport) {
  const std::filesystem::path idle = setup_.Store() / "ui" / "1.0" / "idle";
  std::vector<fixtures::PluginSpec> catalog = InstallWithGate({BusyUi(idle)}, {"app", "ui"});
  // Only the delayed check looks at the catalog; the sweep after the idle report is the
  // listener's, which the 30 s fallback of that listener could not have done this soon.
  AgentProcess run = ServeWithOneDelayedPass({"app", "ui"});
  catalog.push_back(App("1.1", true));
  ASSERT_NO_FATAL_FAILURE(ServeOnceUiIsBusy(run, catalog));
  ASSERT_TRUE(run.WaitForErr("plugin restart deferred by busy workload", kStartUp)) << run.Err();
  EXPECT_NE(FindRecord(run.Err(), {"plugin restart deferred by busy workload", "plugin=app",
                                   "target_version=1.1", "blocking_plugin=ui", "workload_class=job",
                                   "detail=export"}),
            std::string::npos)
      << run.Err();
  const pid_t parked = PidOf("app", "1.0");
  EXPECT_TRUE(Alive(parked));
  EXPECT_EQ(Pointer(shared::kActiveVersionFile), "1.0") << "what runs while it is parked";
  EXPECT_EQ(FindRecord(run.Err(), {"plugin upgraded"}), std::string::npos);

  const auto released = std::chrono::steady_clock::now();
  std::ofstream(idle.string()).flush();
  ASSERT_TRUE(run.WaitForErr("plugin upgraded", kStartUp)) << run.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - released, 10s);
  EXPECT_TRUE(Ends(parked, 20s));
  EXPECT_TRUE(Alive(PidOf("app", "1.1")));
  EXPECT_EQ(Pointer(shared::kActiveVersionFile), "1.1");
  EXPECT_EQ(Pointer(shared::kPreviousVersionFile), "1.0");
  StopsCleanlyOnSigterm(run);
}

TEST_F(ReconcileAgentTest, AForceApplyFromTheRunningGatewayCarriesAParkedUpgradeOutAtOnce) {
  std::filesystem::create_directories(commands_);
  std::vector<fixtures::PluginSpec> catalog =
      InstallWithGate({BusyUi(never_idle_), Gateway(command_)}, {"app", "ui", "api-gateway"});
  AgentProcess run = ServeWithOneDelayedPass({"app", "ui", "api-gateway"});
  catalog.push_back(App("1.1", true));
  ASSERT_NO_FATAL_FAILURE(ServeOnceUiIsBusy(run, catalog));
  ASSERT_TRUE(run.WaitForErr("plugin restart deferred by busy workload", kStartUp)) << run.Err();
  ASSERT_TRUE(run.WaitForErr("detail=snapshot-seen", kStartUp)) << run.Err();
  const pid_t parked = PidOf("app", "1.0");
  ASSERT_TRUE(Alive(parked));

  // The deferral id as the snapshot the gateway received shows it.
  std::string deferral_id;
  std::ifstream transcript(setup_.Store() / "api-gateway" / "1.0" / "testplugin.transcript");
  for (std::string line; std::getline(transcript, line);) {
    const auto step = nlohmann::json::parse(line, nullptr, false);
    if (step.value("op", "") != "expect-message") continue;
    const auto snapshot = nlohmann::json::parse(step.value("payload", ""), nullptr, false);
    for (const auto& entry : snapshot.value("plugins", nlohmann::json::array())) {
      if (entry.value("name", "") == "app" && entry.contains("pending_deferred")) {
        deferral_id = entry["pending_deferred"].value("deferral_id", "");
      }
    }
  }
  ASSERT_FALSE(deferral_id.empty());
  const auto write_command = [](const std::filesystem::path& path, const std::string& id) {
    std::ofstream(path) << nlohmann::json{
        {"schema_version", 1},
        {"plugin_name", "app"},
        {"deferral_id", id}}.dump();
  };
  write_command(command_, deferral_id);
  write_command(command_.string() + ".stale", "5f0c2a7e-3b1d-4c8e-9a6f-0d2e4b7c9a10");

  std::ofstream((commands_ / "go.1").string()).flush();
  ASSERT_TRUE(run.WaitForErr("plugin upgraded", kStartUp)) << run.Err();
  EXPECT_TRUE(Ends(parked, 20s)) << "while its dependent is still busy";
  const pid_t upgraded = PidOf("app", "1.1");
  EXPECT_TRUE(Alive(upgraded));

  // The same command again, then a stale one whose refusal shows the second was handled.
  std::ofstream((commands_ / "go.2").string()).flush();
  std::ofstream((commands_ / "go.3").string()).flush();
  ASSERT_TRUE(run.WaitForErr("deferral ID is not current", kStartUp)) << run.Err();
  const std::string& log = run.Err();
  EXPECT_NE(FindRecord(log, {"plugin force-apply rejection details", "deferral ID is not current"}),
            std::string::npos);
  EXPECT_EQ(RecordsHolding(log, "plugin upgraded"), 1) << "the repeated command did nothing";
  EXPECT_EQ(RecordsHolding(log, "[WARN] plugin force-apply command rejected"), 1)
      << "only the stale command is refused";
  EXPECT_EQ(PidOf("app", "1.1"), upgraded);
  EXPECT_TRUE(Alive(upgraded));
  StopsCleanlyOnSigterm(run);
}

TEST_F(ReconcileAgentTest, AForceApplyFromAnEarlierGatewayInstanceIsRefused) {
  std::filesystem::create_directories(commands_);
  InstallThenServeNewApp({BusyUi(never_idle_), OneShotGateway(command_)},
                         {"app", "ui", "api-gateway"});
  // The first run only installed: the next one starts from the first instance's steps.
  std::filesystem::remove(setup_.Store() / "api-gateway" / "1.0" / "first-ran");
  setup_.Configure({"app", "ui", "api-gateway"},
                   "agent.plugin_upgrade_before_start = skip\n"
                   "agent.plugin_check_interval = 2s\n"
                   "agent.plugin_upgrade_after_start = skip\n");
  AgentProcess run = setup_.Serve();
  ASSERT_TRUE(run.WaitForErr("plugin restart deferred by busy workload", kStartUp)) << run.Err();
  const pid_t parked = PidOf("app", "1.0");
  // Any id will do: the publisher check comes first.
  std::ofstream(command_) << R"({"schema_version":1,"plugin_name":"app",)"
                             R"("deferral_id":"5f0c2a7e-3b1d-4c8e-9a6f-0d2e4b7c9a10"})";

  // A pass held by an index served only once the gateway has been replaced keeps the command
  // waiting meanwhile.
  const std::filesystem::path serve_index = commands_ / "serve-index";
  setup_.server().SetRule(kIndex, {{"until", serve_index.string()}});
  const int asked = setup_.server().Requests(kIndex);
  ASSERT_TRUE(setup_.server().WaitForRequests(kIndex, asked + 1)) << run.Err();
  const std::size_t before = run.Err().size();
  std::ofstream((commands_ / "go").string()).flush();
  ASSERT_TRUE(run.WaitForErrCount("plugin registered plugin_id=api-gateway.", 2, kStartUp))
      << run.Err();
  std::ofstream(serve_index.string()).flush();
  ASSERT_TRUE(run.WaitForErr("unauthenticated command source", kStartUp)) << run.Err();
  setup_.server().ClearRules();

  const std::string log = run.Err().substr(before);
  const std::size_t replaced = FindRecord(log, {"plugin registered plugin_id=api-gateway."});
  const std::size_t refused =
      FindRecord(log, {"plugin force-apply rejection details", "unauthenticated command source"});
  ASSERT_NE(replaced, std::string::npos) << log;
  EXPECT_LT(replaced, refused) << "the command is judged against the instance running now";
  EXPECT_EQ(PidOf("app", "1.0"), parked);
  EXPECT_TRUE(Alive(parked));
  EXPECT_EQ(RecordsHolding(run.Err(), "plugin upgraded"), 0);
  StopsCleanlyOnSigterm(run);
}

TEST_F(ReconcileAgentTest, AParkedTargetThatFailsToStartIsTriedOnceAndTheOldVersionRunsOn) {
  const std::filesystem::path idle = setup_.Store() / "ui" / "1.0" / "idle";
  std::vector<fixtures::PluginSpec> catalog =
      InstallWithGate({Mid(), BusyUi(idle, "mid")}, {"app", "mid", "ui"});
  // One delayed check parks the upgrade; no later pass comes. The listener sweeps every 2 s, so
  // that the held target is seen by a sweep of its own soon after the idle report's.
  AgentProcess run =
      ServeWithOneDelayedPass({"app", "mid", "ui"}, "agent.plugin_idle_sweep_interval = 2s\n");
  catalog.push_back(BrokenApp("1.1"));
  ASSERT_NO_FATAL_FAILURE(ServeOnceUiIsBusy(run, catalog));
  ASSERT_TRUE(run.WaitForErr("plugin restart deferred by busy workload", kStartUp)) << run.Err();
  EXPECT_NE(FindRecord(run.Err(), {"plugin restart deferred by busy workload", "plugin=app",
                                   "target_version=1.1", "blocking_plugin=ui"}),
            std::string::npos)
      << run.Err();
  const pid_t parked = PidOf("app", "1.0");
  ASSERT_TRUE(Alive(parked));

  // The idle report's sweep tries the target, which exits, and brings the old version back.
  std::ofstream(idle.string()).flush();
  ASSERT_TRUE(run.WaitForErr("deferred upgrade apply failed", kStartUp)) << run.Err();
  ASSERT_TRUE(run.WaitForErrCount(Registered("app"), 2, kStartUp)) << run.Err();
  EXPECT_TRUE(Ends(parked, 20s));
  const pid_t restored = PidOf("app", "1.0");
  EXPECT_NE(restored, parked);
  EXPECT_TRUE(Alive(restored));

  // Sweeps hold the target: the idle report's own, when the pass carried the upgrade out first,
  // and the listener's, every 2 s here without events. Of two, one is the latter.
  EXPECT_TRUE(run.WaitForErrCount("parked upgrade held until the next reconcile pass", 2, kStartUp))
      << run.Err();
  const std::string log = run.Err();
  EXPECT_NE(
      FindRecord(log, {"[INFO] parked upgrade waits for the next reconcile pass", "plugin=app",
                       "target_version=1.1", "the target version failed to start"}),
      std::string::npos)
      << log;
  EXPECT_NE(FindRecord(log, {"parked upgrade held until the next reconcile pass", "plugin=app",
                             "target_version=1.1", "start_failure=\"start failed, rolled back: "}),
            std::string::npos)
      << log;
  EXPECT_EQ(RecordsHolding(log, "stopping plugin plugin=app "), 1) << log;
  EXPECT_EQ(RecordsHolding(log, "deferred upgrade apply failed"), 1);
  EXPECT_EQ(RecordsHolding(log, Registered("app")), 2) << "the old version, then its restart";
  EXPECT_EQ(PidOf("app", "1.0"), restored);
  EXPECT_TRUE(Alive(restored));
  EXPECT_EQ(Pointer(shared::kActiveVersionFile), "1.0");
  StopsCleanlyOnSigterm(run);
}

TEST_F(ReconcileAgentTest, APluginLeftOutOfThePushedRosterStaysStoppedAndNoPluginCanStartItAgain) {
  const std::filesystem::path dir = setup_.agent().dir().path();
  const std::string messages = (dir / "messages.jsonl").string();
  const std::string push = (dir / "push").string();
  const std::string begin = (dir / "begin").string();
  // "database" serves the configuration store and, once `push` appears, pushes agent.plugins as
  // a backend would; app1 tries to publish autostart.begin once `begin` appears, which only the
  // agent may (the roster in force at each autostart.begin is held by the autostart sequence's
  // own tests).
  const fixtures::PluginSpec database = {
      .name = "database",
      .version = "1.0",
      .script = TestPluginEntrypoint(
          "register name=database\nstore-serve state=" + (dir / "store.json").string() +
          "\nrecord path=" + messages +
          "\nsubscribe exchange=config.v1.ack topic=agent.\nready\nawait-file path=" + push +
          " timeout_ms=120000\n" +
          plugin_runtime::ConfigPushStep("agent.plugins", 2,
                                         R"({"autostart":["database","app1"]})") +
          "hold\n")};
  const fixtures::PluginSpec app1 = {
      .name = "app1",
      .version = "1.0",
      .script = PidEntrypoint("register name=app1\nready\nawait-file path=" + begin +
                              " timeout_ms=120000\n"
                              "publish exchange=plugin.v1.event topic=autostart.begin\n")};
  const fixtures::PluginSpec app2 = {
      .name = "app2", .version = "1.0", .script = PidEntrypoint("register name=app2\nready\n")};
  setup_.repo().Build({database, app1, app2});
  setup_.Configure({"database", "app1", "app2"},
                   "agent.plugin_check_interval = 2s\n"
                   "agent.plugin_upgrade_after_start = skip\n");
  AgentProcess run = setup_.Serve();
  ASSERT_TRUE(run.WaitForErr("autostart complete", kStartUp)) << run.Err();
  ASSERT_TRUE(run.WaitForErr("agent config sync initialized", kStartUp)) << run.Err();
  const pid_t delisted = PidOf("app2", "1.0");
  ASSERT_TRUE(Alive(delisted));

  std::ofstream(push).flush();
  const auto lines = plugin_runtime::WaitForJsonLines(
      messages,
      [](const auto& lines) { return !plugin_runtime::Recorded(lines, "config.v1.ack").empty(); },
      kStartUp);
  const auto acks = plugin_runtime::Recorded(lines, "config.v1.ack");
  ASSERT_FALSE(acks.empty()) << run.Err();
  config::v1::ConfigSyncAck ack;
  ASSERT_TRUE(ack.ParseFromString(plugin_runtime::RecordedPayload(acks.front())));
  EXPECT_EQ(ack.config_type(), "agent.plugins");
  EXPECT_EQ(ack.result(), config::v1::SYNC_RESULT_APPLIED) << ack.error_message();
  ASSERT_TRUE(run.WaitForErr("stopping delisted autostart plugin plugin=app2", kStartUp))
      << run.Err();
  EXPECT_TRUE(Ends(delisted, 20s));

  std::ofstream(begin).flush();
  ASSERT_TRUE(run.WaitForErr("[WARN] plugin publish to an agent-owned topic refused", kStartUp))
      << run.Err();
  // Passes after the refusal: none may start app2 again.
  AwaitPassOnCurrentIndex(run);
  const std::string log = run.Err();
  EXPECT_NE(FindRecord(
                log, {"[WARN] plugin publish to an agent-owned topic refused", "plugin_name=app1"}),
            std::string::npos)
      << log;
  EXPECT_EQ(RecordsHolding(log, "[INFO] autostart complete"), 1) << log;
  EXPECT_EQ(RecordsHolding(log, Registered("app2")), 1) << log;
  EXPECT_EQ(PidOf("app2", "1.0"), delisted) << "no second app2 process";
  EXPECT_FALSE(Alive(PidOf("app2", "1.0")));
  EXPECT_TRUE(Alive(PidOf("app1", "1.0")));
  StopsCleanlyOnSigterm(run);
}

}  // namespace
}  // namespace belmoric::tests::plugin_manager_agent
