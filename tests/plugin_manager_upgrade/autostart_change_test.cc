// A change of the autostart roster reconciled in-process: the plugin manager module and the real
// plugin runtime on a real bus with the configuration service, the signed test repository, and
// packaged test plugins running as real children.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/config/config.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/config/config_module.h"
#include "internal/modules/plugin_manager/manager_settings.h"
#include "internal/modules/plugin_manager/plugin_manager.h"
#include "internal/modules/plugin_manager/testing/repo_environment.h"
#include "internal/modules/plugin_runtime/plugin_runtime.h"
#include "internal/modules/plugin_runtime/testing/runtime_internals.h"
#include "internal/rpc/rpc_manager.h"
#include "internal/shared/version_store.h"
#include "tests/plugin_manager_agent/repo_agent.h"

namespace belmoric::plugin_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tests::plugin_manager_agent::TestPluginEntrypoint;

// An upper bound only: the waits end as soon as the awaited thing is seen.
constexpr auto kWait = 30s;

// No workload step, so a plugin with this script never reports a busy job and can be stopped at
// once.
std::string Registers(const std::string& name) {
  return TestPluginEntrypoint("register name=" + name + " version=1.0\nready\n");
}

// Reports a busy job until the file `idle` appears.
std::string BusyUntil(const std::string& name, const fs::path& idle) {
  // The file is awaited for up to 120 s, four times kWait, so the plugin does not turn idle by
  // itself while a test is still in its first waits.
  return TestPluginEntrypoint("register name=" + name +
                              " version=1.0\nready\nworkload state=BUSY class=job detail=export\n"
                              "await-file path=" +
                              idle.string() + " timeout_ms=120000\nworkload state=IDLE\n");
}

// "busy" reports a busy job until the file `idle` appears.
std::vector<fixtures::PluginSpec> Catalog(const fs::path& idle = "/nonexistent") {
  // The path of `idle` becomes part of the packaged script of "busy". The default serves the
  // suite's setup, which needs a catalog before any test has a scratch directory.
  return {{.name = "idle", .version = "1.0", .script = Registers("idle")},
          {.name = "busy", .version = "1.0", .script = BusyUntil("busy", idle)},
          {.name = "added", .version = "1.0", .script = Registers("added")}};
}

// Snapshots often enough to see a pending record come and go.
plugin_runtime::PluginRuntimeOptions FrequentSnapshots() {
  plugin_runtime::PluginRuntimeOptions options;
  options.health_publish_interval = 200ms;
  return options;
}

// The repository environment is shared; store, bus, logs and modules are made anew for each test.
// After SetUp, "idle" and "busy" run at 1.0 and "busy" has reported its job.
class AutostartChangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new testing::RepoEnvironment(Catalog()); }
  static void TearDownTestSuite() { delete env_; }

  void SetUp() override {
    // Built again for each test so that the packaged "busy" waits for this test's own `idle_`
    // file, and so that the catalog starts from the three base packages even though one test
    // publishes a newer "busy".
    env_->repo().Build(Catalog(idle_));
    ASSERT_TRUE(config::LoadAgent(scratch_.File("belmoric.conf")));
    // With the periodic check and the check after start set to "skip", the passes that a test
    // counts are those its own events ask for.
    for (const auto& [key, value] : std::vector<std::pair<std::string_view, std::string>>{
             {"agent.plugin_dir", store_.string()},
             // Not the host's own data directory, whose ledger names an installed agent's plugins.
             {"database.db_file_path", scratch_.File("data/belmoric_database.db")},
             {"agent.heartbeat_interval_seconds", "0"},
             {"agent.plugin_start_timeout_seconds", "20"},
             {kManifestURLKey, env_->server().IndexUrl()},
             {kRepoPublicKeyKey, env_->repo().public_key()},
             {kRepoCAFileKey, env_->repo().ca_file()},
             {kCheckIntervalKey, "skip"},
             {kUpgradeAfterStartKey, "skip"}}) {
      ASSERT_TRUE(config::Set(key, value)) << key;
    }
    // The same roster as in the settings object handed to the modules below; later changes go
    // through the configuration alone.
    ASSERT_TRUE(config::Set("agent.plugins", nlohmann::json::array({"idle", "busy"})));
    // Configuration service, runtime and manager are all started before "autostart.begin" is
    // published, so that each is on the bus when the event goes out.
    ASSERT_TRUE(config_service_->StartWithVersion(
        base::Context::Background(), config_service_->Name(), bus_, nullptr, nullptr, "1.0"));
    auto settings = std::make_shared<module::testing::FakeAgentConfig>();
    settings->plugin_dir = store_.string();
    settings->plugins = {"idle", "busy"};
    ASSERT_TRUE(
        runtime_->Start(base::Context::Background(), runtime_->Name(), bus_, settings, rpc_));
    ASSERT_TRUE(
        manager_->Start(base::Context::Background(), manager_->Name(), bus_, settings, nullptr));
    // The store is empty at this point, so this first pass also has to install both plugins from
    // the repository.
    ASSERT_TRUE(bus_->Publish(std::string(core::kPluginEventExchange), "autostart.begin", "core",
                              {}, "all_modules_ready"));
    ASSERT_TRUE(logs_->WaitFor("autostart complete", kWait));
    // Being started and having reported a job are separate moments. Without this wait a roster
    // change could meet "busy" before the runtime knows of its job and stop it at once instead of
    // deferring the stop.
    ASSERT_TRUE(logs_->WaitFor("plugin workload state reported", kWait));
  }
  void TearDown() override {
    // The manager goes before the runtime it sends its requests to, and the bus last, as the
    // modules still use it while they stop.
    EXPECT_TRUE(manager_->Stop());
    EXPECT_TRUE(runtime_->Stop());
    EXPECT_TRUE(config_service_->Stop());
    EXPECT_TRUE(bus_->Close());
  }

  void ChangeRoster(const nlohmann::json& plugins) {
    // The event names only the changed key, not the new roster, so the value must be in the
    // configuration before the event is published.
    ASSERT_TRUE(config::Set("agent.plugins", plugins));
    ASSERT_TRUE(bus_->Publish(std::string(core::kPluginEventExchange), "autostart.changed",
                              "agent-core:agent-config", {}, "agent.plugins"));
  }
  // Changes the roster, then asks for a second pass: once it has begun, the first one has ended.
  void ChangeRosterAndAwaitPass(const nlohmann::json& plugins) {
    // Counted before the change, since the pass at startup may have logged the message too. With 1
    // record now, the wait below ends at 3: one for the change and one for the second request.
    const std::size_t passes = logs_->RecordsOf("checking for plugin updates").size();
    ChangeRoster(plugins);
    ASSERT_TRUE(bus_->Publish(std::string(core::kPluginEventExchange), "autostart.changed",
                              "agent-core:agent-config", {}, "agent.plugins"));
    ASSERT_TRUE(logs_->WaitUntil(
        [&](const std::vector<logging::Record>& records) {
          // The message is logged when a pass begins, which is why two new records are needed to
          // know that one pass has ended.
          return std::ranges::count(records, "checking for plugin updates",
                                    &logging::Record::message) >=
                 static_cast<std::ptrdiff_t>(passes + 2);
        },
        kWait));
  }
  // Counts the runtime's own log records, so a stop that a test requests itself is included.
  std::size_t StopsHandled() const {
    return logs_->RecordsOf("handling stop request for plugin id").size();
  }

  // Whether a runtime health snapshot for which `matches` holds arrives within kWait.
  static bool AwaitSnapshot(bus::socket::Socket& snapshots,
                            const std::function<bool(const nlohmann::json&)>& matches) {
    // The deadline ends a stream of snapshots that never match; the limit given to NextFrame
    // covers the case that none arrive. Frames are consumed in order, so a later call on the same
    // socket continues after the last one read.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = module::testing::NextFrame(snapshots, kWait);
      if (!frame) return false;
      if (matches(nlohmann::json::parse(frame->envelope.payload(), nullptr, false))) return true;
    }
    return false;
  }
  // The snapshot's entry of the running `plugin`, null when it shows none.
  static nlohmann::json RunningEntry(const nlohmann::json& snapshot, const std::string& plugin) {
    // A snapshot without a "plugins" list is treated as an empty one.
    for (const auto& entry : snapshot.value("plugins", nlohmann::json::array())) {
      if (entry.value("name", "") == plugin && entry.value("state", "") == "running") return entry;
    }
    // Becomes a JSON null, which the callers tell from an entry with is_object() or is_null().
    return nullptr;
  }
  static bool ShowsPending(const nlohmann::json& snapshot, const std::string& plugin,
                           const std::string& deferral_id) {
    // Compares the deferral id, so a different deferral of the same plugin does not count. The key
    // is tested first because indexing a constant JSON object with a missing key is not allowed.
    const nlohmann::json entry = RunningEntry(snapshot, plugin);
    return entry.is_object() && entry.contains("pending_deferred") &&
           entry["pending_deferred"].value("deferral_id", "") == deferral_id;
  }

  static testing::RepoEnvironment* env_;
  // Declared before `store_` and `idle_`, whose initial values are taken from its path.
  base::testing::TempDir scratch_;
  const fs::path store_ = scratch_.path() / "plugins";
  const fs::path idle_ = scratch_.path() / "busy-is-idle";
  const std::shared_ptr<logging::testing::RecordingHandler> logs_ =
      std::make_shared<logging::testing::RecordingHandler>();
  // Installed before the modules are constructed and removed after they are destroyed, so their
  // records from both ends of a test reach `logs_`.
  const logging::testing::ScopedDefaultLogger installed_{logs_};
  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  std::shared_ptr<config_module::configModule> config_service_ =
      std::make_shared<config_module::configModule>();
  std::shared_ptr<rpc::RpcManager> rpc_ = rpc::NewRpcManager(bus_);
  std::shared_ptr<plugin_runtime::PluginRuntime> runtime_ =
      plugin_runtime::NewPluginRuntimeModule(FrequentSnapshots());
  // Where the tests see what the runtime runs and what it holds deferred.
  const plugin_runtime::InstanceTable& table_ =
      plugin_runtime::testing::RuntimeInternals(*runtime_).table();
  // Like `table_`, a reference into the runtime, so it must be declared after `runtime_` and is
  // valid only as long as that object.
  const plugin_runtime::PendingUpgrades& pending_ =
      plugin_runtime::testing::RuntimeInternals(*runtime_).pending();
  std::shared_ptr<pluginManagerModule> manager_ = std::make_shared<pluginManagerModule>();
};

testing::RepoEnvironment* AutostartChangeTest::env_ = nullptr;

// The roster goes from "idle" and "busy" to "added" alone, which makes one pass take all three
// ways: an immediate stop, a deferred stop and an installation with a start.
TEST_F(AutostartChangeTest, OnePassStopsTheIdleParksTheBusyAndStartsTheAddedPlugin) {
  // The handles are kept so that the exit of a process can still be awaited once the table no
  // longer lists it.
  auto idle = table_.isPluginRunning("idle");
  auto busy = table_.isPluginRunning("busy");
  ASSERT_TRUE(idle && busy);
  // Subscribed before the change, so that no snapshot showing the deferral is missed.
  auto snapshots = bus_->Subscribe(std::string(core::kAgentHealthExchange), {"runtime"});
  ASSERT_TRUE(snapshots);

  ChangeRoster(nlohmann::json::array({"added"}));
  // The stop and deferral records are checked below without a wait of their own: the pass deals
  // with delisted plugins before it reports the missing ones as started.
  ASSERT_TRUE(logs_->WaitFor("missing plugins started", kWait));
  EXPECT_TRUE(idle->processExited().WaitFor(kWait));
  EXPECT_FALSE(table_.isPluginRunning("idle"));
  EXPECT_TRUE(logs_->Has("stopping delisted autostart plugin"));
  ASSERT_TRUE(logs_->Has("delisted plugin stop deferred by busy workload"));
  // The same instance as before, not a restarted one with the same name.
  EXPECT_EQ(table_.isPluginRunning("busy"), busy);
  EXPECT_FALSE(busy->processExited().IsClosed());
  auto added = table_.isPluginRunning("added");
  ASSERT_TRUE(added) << "installed and started in the same pass";
  EXPECT_EQ(added->Version, "1.0");
  auto pointer =
      shared::ReadVersionPointer((store_ / "added").string(), shared::kActiveVersionFile);
  EXPECT_EQ(pointer ? *pointer : "<none>", "1.0");

  auto pending = pending_.pendingUpgradeFor("busy");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->reason, "autostart-removal");
  EXPECT_EQ(pending->blocking_plugin, "busy");
  EXPECT_TRUE(AwaitSnapshot(**snapshots, [&](const nlohmann::json& snapshot) {
    // ShowsPending comes first and proves that "plugins" is present before it is indexed. The
    // reason is looked for in the text of the whole list, independent of the field that carries
    // it.
    return ShowsPending(snapshot, "busy", pending->deferral_id) &&
           snapshot["plugins"].dump().find("autostart-removal") != std::string::npos;
  }));

  // Its idle report sweeps the parked stop.
  std::ofstream(idle_.string()).flush();
  // The process handle outlasts the parked stop, so the exit is seen here although no further
  // roster event was sent.
  EXPECT_TRUE(busy->processExited().WaitFor(kWait));
  ASSERT_TRUE(logs_->WaitFor("stopped delisted autostart plugin", kWait));
  // Shows that this stop came from the parked record and not directly from the pass.
  EXPECT_EQ(
      logging::testing::AttrText(logs_->RecordsOf("stopped delisted autostart plugin")[0], "apply"),
      "deferred");
  // The record is cleared after the stop; the snapshots pace the look.
  EXPECT_TRUE(AwaitSnapshot(**snapshots, [&](const nlohmann::json& snapshot) {
    // The pending record is read live each time a snapshot arrives, about every 200 ms, until both
    // the entry and the record are gone.
    return RunningEntry(snapshot, "busy").is_null() && !pending_.pendingUpgradeFor("busy");
  }));
}

TEST_F(AutostartChangeTest, ABusyPluginsParkedUpgradeShowsInTheHealthSnapshotUntilItsSweep) {
  auto old = table_.isPluginRunning("busy");
  ASSERT_TRUE(old);
  std::vector<fixtures::PluginSpec> catalog = Catalog(idle_);
  // Added beside 1.0, not in its place. Its script reports no job, so nothing defers it after the
  // switch. It registers with version=1.0 like the others, so the 1.1 expected in the last
  // snapshot is the version of the started package, not the plugin's own word.
  catalog.push_back({.name = "busy", .version = "1.1", .script = Registers("busy")});
  env_->repo().Build(catalog);
  auto snapshots = bus_->Subscribe(std::string(core::kAgentHealthExchange), {"runtime"});
  ASSERT_TRUE(snapshots);

  // The same roster: the pass only meets the new catalog version.
  ChangeRoster(nlohmann::json::array({"idle", "busy"}));
  ASSERT_TRUE(logs_->WaitFor("plugin restart deferred by busy workload", kWait));
  // The deferral leaves the old instance running; only the sweep replaces it.
  EXPECT_EQ(table_.isPluginRunning("busy"), old);
  auto pending = pending_.pendingUpgradeFor("busy");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->reason, "upgrade");
  EXPECT_EQ(pending->target_version, "1.1");
  EXPECT_TRUE(AwaitSnapshot(**snapshots, [&](const nlohmann::json& snapshot) {
    // RunningEntry is known to be an object once ShowsPending holds, so reading its version cannot
    // meet a null.
    return ShowsPending(snapshot, "busy", pending->deferral_id) &&
           RunningEntry(snapshot, "busy").value("version", "") == "1.0";
  }));

  // An empty file is enough, as the script waits only for its presence.
  std::ofstream(idle_.string()).flush();
  EXPECT_TRUE(old->processExited().WaitFor(kWait));
  ASSERT_TRUE(logs_->WaitFor("plugin upgraded", kWait));
  EXPECT_TRUE(AwaitSnapshot(**snapshots, [&](const nlohmann::json& snapshot) {
    const nlohmann::json entry = RunningEntry(snapshot, "busy");
    // Both must hold in one snapshot: the new version runs and the deferral is no longer shown.
    return entry.is_object() && entry.value("version", "") == "1.1" &&
           !entry.contains("pending_deferred");
  }));
  EXPECT_FALSE(pending_.pendingUpgradeFor("busy"));
}

TEST_F(AutostartChangeTest, AnEmptyRosterChangesNothing) {
  auto idle = table_.isPluginRunning("idle");
  auto busy = table_.isPluginRunning("busy");
  // That nothing happens cannot be awaited directly. A completed pass is what gives the checks for
  // missing stops and records below their meaning.
  ChangeRosterAndAwaitPass(nlohmann::json::array());
  EXPECT_EQ(table_.isPluginRunning("idle"), idle);
  EXPECT_EQ(table_.isPluginRunning("busy"), busy);
  EXPECT_EQ(StopsHandled(), 0u);
  EXPECT_FALSE(logs_->Has("delisted plugin stop deferred by busy workload"));
  // The empty roster is not refused as invalid either; the pass simply leaves the running plugins
  // alone.
  EXPECT_FALSE(logs_->Has("plugin autostart roster rejected"));
}

TEST_F(AutostartChangeTest, ADelistedPluginThatNoLongerRunsIsForgottenWithoutAStop) {
  auto idle = table_.isPluginRunning("idle");
  ASSERT_TRUE(idle);
  // Stops "idle" directly through the runtime while the roster still lists it, which leaves a
  // plugin that is known to the manager but no longer running.
  core::RpcReply stopped = bus_->Request(std::string(core::kPluginControlExchange), "stop",
                                         "plugin_manager", {}, idle->InstanceID, kWait);
  ASSERT_TRUE(stopped.ok()) << stopped.error->Message();
  // The process must be gone before the roster changes, or the pass could still find it running
  // and request a stop.
  ASSERT_TRUE(idle->processExited().WaitFor(kWait));
  // The baseline: a count that is still 1 after the pass means the manager sent no stop of its
  // own.
  ASSERT_EQ(StopsHandled(), 1u);

  ChangeRosterAndAwaitPass(nlohmann::json::array({"busy"}));
  EXPECT_EQ(StopsHandled(), 1u) << "only the test's own stop";
  EXPECT_FALSE(logs_->Has("stopping delisted autostart plugin"));
  EXPECT_FALSE(logs_->Has("delisted plugin stop deferred by busy workload"));
  EXPECT_FALSE(pending_.pendingUpgradeFor("idle"));
  EXPECT_FALSE(table_.isPluginRunning("idle"));
}

TEST_F(AutostartChangeTest, ABrokenInstalledManifestBlocksEveryStartAndStopOfThePass) {
  auto idle = table_.isPluginRunning("idle");
  auto busy = table_.isPluginRunning("busy");
  // The bracket is never closed, so the file is no valid YAML. The temporary stream closes at the
  // end of the statement, so the damage is on disk before the roster changes.
  std::ofstream((store_ / "busy" / "1.0" / "manifest.yaml").string()) << "plugin_name: [busy\n";

  // "idle" would be stopped and "added" started, were the roster's manifests all sound.
  ChangeRosterAndAwaitPass(nlohmann::json::array({"busy", "added"}));
  EXPECT_TRUE(logs_->Has("plugin autostart roster rejected"));
  auto details = logs_->RecordsOf("plugin autostart roster validation details");
  ASSERT_FALSE(details.empty());
  // The error has to name the plugin whose manifest is broken, although that plugin itself was
  // neither added nor removed.
  EXPECT_THAT(logging::testing::AttrText(details[0], "error").value_or(""), HasSubstr("busy"));
  EXPECT_EQ(table_.isPluginRunning("idle"), idle);
  EXPECT_EQ(table_.isPluginRunning("busy"), busy);
  EXPECT_FALSE(table_.isPluginRunning("added"));
  // The roster is taken as a whole or not at all: one bad manifest also holds back the stop of
  // "idle" and the start of "added", which have nothing to do with it.
  EXPECT_EQ(StopsHandled(), 0u);
  EXPECT_FALSE(logs_->Has("starting missing autostart plugins"));
  EXPECT_FALSE(logs_->Has("stopping delisted autostart plugin"));
}

}  // namespace
}  // namespace belmoric::plugin_manager
