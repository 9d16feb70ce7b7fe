#pragma once

// What the tests of reconcile passes in the real program share: packaged versions of a plugin
// "app" whose entrypoint leaves its process id beside itself, so a test sees which process runs,
// a busy dependent, and a fixture that installs a first store and watches the passes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/process/child_exit.h"
#include "internal/shared/version_store.h"
#include "tests/plugin_manager_agent/repo_agent.h"
#include "tests/plugin_runtime/agent_steps.h"

namespace belmoric::tests::plugin_manager_agent {

inline constexpr std::chrono::seconds kReconcileStartUp{60};
inline constexpr std::chrono::seconds kReconcileShutdown{60};
inline const std::string kIndex(fixtures::kIndexPath);

// The entrypoint of TestPluginEntrypoint that first writes its process id to "pid" beside itself;
// exec keeps the id for the test plugin.
inline std::string PidEntrypoint(const std::string& steps) {
  std::string script = TestPluginEntrypoint(steps);
  script.insert(script.find('\n') + 1, "echo $$ > \"${0%/*}/pid\"\n");
  return script;
}

inline fixtures::PluginSpec App(const std::string& version, bool latest = false) {
  return {.name = "app",
          .version = version,
          .script = PidEntrypoint("register name=app version=" + version + "\nready\n"),
          .latest = latest};
}

// How many lines of `log` hold `text`.
inline int RecordsHolding(const std::string& log, std::string_view text) {
  int count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

// The value of `key` in the first record of `log` with `message`; empty when there is none.
inline std::string AttrOfFirst(const std::string& log, std::string_view message,
                               std::string_view key) {
  std::istringstream lines(log);
  const std::string wanted = " " + std::string(key) + "=";
  for (std::string line; std::getline(lines, line);) {
    if (line.find(message) == std::string::npos) continue;
    const std::size_t at = line.find(wanted);
    if (at == std::string::npos) return {};
    const std::size_t from = at + wanted.size();
    return line.substr(from, line.find(' ', from) - from);
  }
  return {};
}

// Requires `required` and reports a busy job until the file `idle` appears.
inline fixtures::PluginSpec BusyUi(const std::filesystem::path& idle,
                                   const std::string& required = "app") {
  return {.name = "ui",
          .version = "1.0",
          .requires_ = {required},
          .script = PidEntrypoint(
              "register name=ui version=1.0\nready\nworkload state=BUSY class=job detail=export\n"
              "await-file path=" +
              idle.string() + " timeout_ms=120000\nworkload state=IDLE\n")};
}

class ReconcileAgentFixture : public ::testing::Test {
 protected:
  // The process id the version's entrypoint last wrote, -1 when it wrote none.
  pid_t PidOf(const std::string& plugin, const std::string& version) const {
    return PidIn(setup_.Store(), plugin, version);
  }
  static pid_t PidIn(const std::filesystem::path& store, const std::string& plugin,
                     const std::string& version) {
    std::ifstream in(store / plugin / version / "pid");
    pid_t pid = -1;
    in >> pid;
    return pid;
  }
  static bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }
  // Whether `pid` ends within `limit`; the agent reaps it.
  static bool Ends(pid_t pid, std::chrono::milliseconds limit) {
    auto watch = process::OpenPidfd(pid);
    if (!watch) return !Alive(pid);
    pollfd ended{watch->get(), POLLIN, 0};
    return ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
  }
  // The process of app 1.0 once autostart is complete.
  pid_t StartedPid(AgentProcess& run) const {
    EXPECT_TRUE(run.WaitForErr("autostart complete", kReconcileStartUp)) << run.Err();
    const pid_t pid = PidOf("app", "1.0");
    EXPECT_TRUE(Alive(pid));
    return pid;
  }
  std::string Pointer(std::string_view pointer) const { return setup_.Pointer("app", pointer); }

  // Lets the periodic checker run passes until one has run wholly on the index served now: the
  // second request after this call belongs to a pass begun after the one before it ended.
  void AwaitPassOnCurrentIndex(AgentProcess& run) {
    const int seen = setup_.server().Requests(kIndex);
    ASSERT_TRUE(setup_.server().WaitForRequests(kIndex, seen + 2)) << run.Err();
  }

  // Reads the agent's log until `count` passes have begun after this call and the last of them
  // has ended (the one after it has begun): every such pass ran wholly on what is served now.
  static void AwaitPasses(AgentProcess& run, int count) {
    constexpr std::string_view kPassBegins = "checking for plugin updates trigger=";
    const int begun = RecordsHolding(run.Err(), kPassBegins);
    ASSERT_TRUE(run.WaitForErrCount(kPassBegins, begun + count + 1, kReconcileStartUp))
        << run.Err();
  }

  // Waits until autostart is complete and ui of this run has reported its busy job.
  void AwaitUiBusy(AgentProcess& run) const {
    ASSERT_TRUE(run.WaitForErr("autostart complete", kReconcileStartUp)) << run.Err();
    ASSERT_NO_FATAL_FAILURE(AwaitUiBusyReport(run));
  }

  // Waits until ui of this run has reported its busy job: its transcript is ui's of this run once
  // ui has registered in it, as each start writes it anew.
  void AwaitUiBusyReport(AgentProcess& run) const {
    ASSERT_TRUE(run.WaitForErr(plugin_runtime::Registered("ui"), kReconcileStartUp)) << run.Err();
    const auto busy_reported = [](const std::vector<nlohmann::json>& steps) {
      return std::ranges::any_of(steps, [](const nlohmann::json& step) {
        return step.value("op", "") == "workload" && step.value("code", -1) == 0;
      });
    };
    ASSERT_TRUE(busy_reported(plugin_runtime::WaitForJsonLines(
        (setup_.Store() / "ui" / "1.0" / "testplugin.transcript").string(), busy_reported,
        kReconcileStartUp)))
        << run.Err();
  }

  // With the store as the agent of `run` sees it full because of its "filler": frees the room and
  // sees a later pass replace `running` with app 1.1, named by "active.version".
  static void UpgradeOnceThereIsRoom(AgentProcess& run, const std::filesystem::path& store,
                                     pid_t running) {
    std::filesystem::remove(store / "filler");
    ASSERT_TRUE(run.WaitForErr("plugin upgraded", kReconcileStartUp)) << run.Err();
    EXPECT_TRUE(Ends(running, std::chrono::seconds(20)));
    EXPECT_TRUE(Alive(PidIn(store, "app", "1.1")));
    auto active = shared::ReadVersionPointer((store / "app").string(), shared::kActiveVersionFile);
    EXPECT_EQ(active.value_or("<none>"), "1.1");
  }

  static void StopsCleanlyOnSigterm(AgentProcess& run) {
    ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kReconcileStartUp));
    ASSERT_TRUE(run.Signal(SIGTERM));
    EXPECT_EQ(run.WaitForExit(kReconcileShutdown), 0) << run.Err();
  }

  // Installs and starts the catalog's roster once, so the next run starts from an installed store.
  void InstallOnce(const std::vector<std::string>& roster) {
    setup_.Configure(roster,
                     "agent.plugin_check_interval = skip\n"
                     "agent.plugin_upgrade_after_start = skip\n");
    AgentProcess first = setup_.Serve();
    ASSERT_TRUE(first.WaitForErr("autostart complete", kReconcileStartUp)) << first.Err();
    StopsCleanlyOnSigterm(first);
  }

  // Installs app 1.0 with `others` in a first run; returns the catalog served.
  std::vector<fixtures::PluginSpec> InstallApp(const std::vector<fixtures::PluginSpec>& others,
                                               const std::vector<std::string>& roster) {
    std::vector<fixtures::PluginSpec> catalog = {App("1.0")};
    catalog.insert(catalog.end(), others.begin(), others.end());
    setup_.repo().Build(catalog);
    InstallOnce(roster);
    return catalog;
  }

  // Installs app 1.0 with `others` in a first run, then serves app 1.1 as the latest.
  void InstallThenServeNewApp(const std::vector<fixtures::PluginSpec>& others,
                              const std::vector<std::string>& roster) {
    std::vector<fixtures::PluginSpec> catalog = InstallApp(others, roster);
    catalog.push_back(App("1.1", true));
    setup_.repo().Build(catalog);
  }

  RepoAgent setup_;
};

}  // namespace belmoric::tests::plugin_manager_agent
