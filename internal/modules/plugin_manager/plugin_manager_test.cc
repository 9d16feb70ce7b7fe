#include "internal/modules/plugin_manager/plugin_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/config/config.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/config/config_module.h"
#include "internal/modules/plugin_manager/testing/fake_control.h"
#include "internal/modules/plugin_manager/testing/recording_steps.h"
#include "internal/modules/plugin_manager/testing/repo_environment.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// This is the roster Start reads once. The live roster that the reconcile passes follow comes from
// the "agent.plugins" setting, which tests set separately.
std::shared_ptr<const core::AgentConfigInterface> Roster(std::vector<std::string> plugins) {
  auto settings = std::make_shared<module::testing::FakeAgentConfig>();
  settings->plugins = std::move(plugins);
  return settings;
}

// The manager on a real bus with the configuration service, the signed test repository and a
// stand-in for the plugin runtime.
class PluginManagerTest : public ::testing::Test {
 protected:
  // One repository serves every test of a suite, so request counts and server rules outlive a
  // single test. The catalog offers "store" twice, which makes 1.1 the version to install, and
  // "web" requires "store", which fixes the start order.
  static void SetUpTestSuite() {
    env_ = new testing::RepoEnvironment(
        {{.name = "store", .version = "1.0"},
         {.name = "store", .version = "1.1"},
         {.name = "web", .version = "2.0", .requires_ = {"store"}},
         {.name = "tool", .version = "1.0", .start_mode = "on-demand"}});
  }
  static void TearDownTestSuite() { delete env_; }

  // The configuration service must be serving before a test starts the manager, since the plugin
  // directory is requested over the bus.
  void SetUp() override {
    ASSERT_TRUE(config::LoadAgent(scratch_.File("belmoric.conf")));
    ASSERT_TRUE(config::Set("agent.plugin_dir", store_.string()));
    ASSERT_TRUE(config::Set(kManifestURLKey, env_->server().IndexUrl()));
    ASSERT_TRUE(config::Set(kRepoPublicKeyKey, env_->repo().public_key()));
    ASSERT_TRUE(config::Set(kRepoCAFileKey, env_->repo().ca_file()));
    ASSERT_TRUE(config_service_->StartWithVersion(
        base::Context::Background(), config_service_->Name(), bus_, nullptr, nullptr, "1.0"));
  }
  // The manager goes first, while the service it talks to still answers. Tests that have already
  // stopped it rely on a second Stop succeeding.
  void TearDown() override {
    EXPECT_TRUE(manager_->Stop());
    EXPECT_TRUE(config_service_->Stop());
  }

  base::Result<> StartManager(std::vector<std::string> plugins) {
    return manager_->Start(base::Context::Background(), manager_->Name(), bus_,
                           Roster(std::move(plugins)), nullptr);
  }
  std::string Pointer(const std::string& name, std::string_view pointer) const {
    auto read = shared::ReadVersionPointer((store_ / name).string(), pointer);
    return read ? *read : "<none>";
  }
  // Looks at the first record of the message and no later one. The capture spans the whole test,
  // so after several starts this is the earliest start that logged it.
  std::optional<std::string> Attr(std::string_view message, std::string_view key) const {
    auto found = logs_.Records(message);
    if (found.empty()) return std::nullopt;
    return module::testing::LogCapture::Attr(found[0], key);
  }

  static testing::RepoEnvironment* env_;
  base::testing::TempDir scratch_;
  // Neither "lib" nor "plugins" exists yet, so a successful start also shows that the missing
  // parents are created.
  const fs::path store_ = scratch_.path() / "lib" / "plugins";
  module::testing::LogCapture logs_;
  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  std::shared_ptr<config_module::configModule> config_service_ =
      std::make_shared<config_module::configModule>();
  testing::FakeControl control_{*bus_};
  // Declared last and so destroyed first, while the bus and the log capture are still there. Tests
  // that need other steps or a fresh start replace it.
  std::shared_ptr<pluginManagerModule> manager_ = std::make_shared<pluginManagerModule>();
};

testing::RepoEnvironment* PluginManagerTest::env_ = nullptr;

// The roster names "web" before "store", yet the expected order is the reverse because "web"
// requires "store". "tool" is installed from the catalog without being in the roster.
TEST_F(PluginManagerTest, FirstStartInstallsTheCatalogAndAutostartsInOrder) {
  // As in the agent, the settings view reports the roster the store holds.
  ASSERT_TRUE(config::Set("agent.plugins", nlohmann::json::array({"web", "store"})));
  ASSERT_TRUE(StartManager({"web", "store"}));
  EXPECT_EQ(Pointer("store", shared::kActiveVersionFile), "1.1");
  EXPECT_EQ(Pointer("web", shared::kActiveVersionFile), "2.0");
  EXPECT_EQ(Pointer("tool", shared::kActiveVersionFile), "1.0")
      << "an on-demand catalog plugin is installed, not started";
  for (const char* name : {"store", "web", "tool"}) {
    EXPECT_FALSE(fs::exists(store_ / name / "previous.version")) << name;
  }
  EXPECT_FALSE(logs_.Has("initial plugin check failed, continuing with existing plugins"));
  EXPECT_TRUE(logs_.Has("plugin manager ready"));

  // Set before the event is published, because the event leads to the request this answers.
  control_.SetStartReply(R"({"started":["store","web"],"failed":{}})");
  // Published the moment Start has returned, as the agent does: the listener is already there.
  ASSERT_TRUE(bus_->Publish(std::string(core::kPluginEventExchange), "autostart.begin", "core", {},
                            "all_modules_ready"));
  ASSERT_TRUE(control_.WaitFor("start_all_ordered"));
  auto request = control_.Requests("start_all_ordered").at(0);
  EXPECT_EQ(request.caller, "plugin_manager");
  // The payload pairs the dependency order with the active versions. "tool" is absent: it is not
  // in the roster.
  EXPECT_EQ(request.payload,
            R"({"ordered_names":["store","web"],"versions":{"store":"1.1","web":"2.0"}})");
  // Waits for the end of the sequence, since the start order checked next is logged on the
  // listener's thread.
  ASSERT_TRUE(logs_.WaitFor("autostart complete"));
  EXPECT_EQ(Attr("computed plugin start order", "ordered"), "[store web]");

  // A second start finds everything current.
  ASSERT_TRUE(manager_->Stop());
  EXPECT_TRUE(logs_.Has("plugin manager stopped"));
  // A new module over the same store stands for a restart of the agent: what it knows comes from
  // the disk.
  manager_ = std::make_shared<pluginManagerModule>();
  ASSERT_TRUE(StartManager({"web", "store"}));
  // The capture covers both starts, so two is the total of both together.
  EXPECT_EQ(logs_.Records("plugin is up to date").size(), 2u);
  // No version was replaced, so there is none to fall back to.
  EXPECT_FALSE(fs::exists(store_ / "store" / "previous.version"));
}

// Covers two ways into a started manager: the RPC table, called directly, and a command published
// on the bus.
TEST_F(PluginManagerTest, OnceStartedItServesDiscoveryAndTakesForceApplyCommands) {
  ASSERT_TRUE(StartManager({"store"}));
  actions::v1::PluginUpdateDiscoveryRequest request;
  request.set_protocol_version("v1");
  request.set_action_execution_id("exec-1");
  // The handler is taken from the table and called without the bus, with a caller name of the form
  // that the "actions" plugin has there.
  auto reply = manager_->GetRpcHandlers()
                   .at(std::string(core::kActionsExchange))
                   .at("discover_plugin_updates")(std::string(core::kActionsExchange),
                                                  "discover_plugin_updates", "actions.Ab12Cd34", {},
                                                  request.SerializeAsString());
  ASSERT_TRUE(reply.ok()) << reply.error->Message();
  actions::v1::PluginUpdateDiscoveryResult result;
  ASSERT_TRUE(result.ParseFromString(reply.payload));
  std::vector<std::string> current;
  for (const auto& status : result.plugins()) {
    if (status.classification() == actions::v1::PLUGIN_UPDATE_CLASSIFICATION_CURRENT) {
      current.push_back(status.plugin_name());
    }
  }
  // All three catalog plugins count as current although the roster holds just "store", which shows
  // that the start installs the whole catalog.
  EXPECT_THAT(current, ::testing::ElementsAre("store", "tool", "web"));

  // No "api-gateway" runs, so the command is refused.
  ASSERT_TRUE(bus_->Publish(std::string(core::kPluginLifecycleCommandExchange), "force-apply",
                            "api-gateway.Ab12Cd34", {{"command_id", "c1"}}, "{}"));
  ASSERT_TRUE(logs_.WaitFor("plugin force-apply command rejected"));
  // The last query to the runtime asks for the gateway's instance: the command is refused on the
  // identity of its sender, before its payload "{}" matters.
  EXPECT_EQ(control_.Requests("get_plugin_instance_id").back().payload, "api-gateway");
}

// A bad key must not stop the agent: each start succeeds, logs one error that says what is wrong
// with the key, and installs nothing.
TEST_F(PluginManagerTest, AnUnusableKeyRefusesEveryIndexWithOneError) {
  const struct {
    std::string key, error;
  } cases[] = {
      {"", "no repository public key configured"},
      {"AAAA", "repository public key has 3 bytes, want 32"},
      {"not base64!", "repository public key is not base64"},
  };
  // "AAAA" is valid base64, but four characters decode to three bytes where 32 are wanted, so it
  // gets another text than the key that is no base64 at all.
  for (const auto& c : cases) {
    ASSERT_TRUE(config::Set(kRepoPublicKeyKey, c.key));
    manager_ = std::make_shared<pluginManagerModule>();
    // Counted anew in each round because the capture keeps the records of earlier ones.
    const size_t before =
        logs_.Records("plugin repository key unusable, every repository index is refused").size();
    ASSERT_TRUE(StartManager({"store"})) << c.key;
    auto refused =
        logs_.Records("plugin repository key unusable, every repository index is refused");
    // Start builds a repository object for discovery, for the startup check and for the reconcile
    // tasks, and still exactly one error is expected.
    ASSERT_EQ(refused.size(), before + 1) << c.key;
    EXPECT_EQ(refused.back().level, logging::kLevelError);
    EXPECT_EQ(module::testing::LogCapture::Attr(refused.back(), "error"), c.error);
    ASSERT_TRUE(manager_->Stop());
  }
  // This reads the record of the first round, the earliest with that message.
  EXPECT_THAT(Attr("initial plugin check failed, continuing with existing plugins", "error"),
              ::testing::Optional(HasSubstr("no valid repository public key configured")));
  EXPECT_FALSE(fs::exists(store_ / "store"));
}

// "skip" turns off the first check but not the repair. The pointer names 1.1 and the directory has
// no completion marker, so "store" is found incomplete and reinstalled at the version it already
// names.
TEST_F(PluginManagerTest, SkipStillRepairsAnIncompleteActiveVersion) {
  ASSERT_TRUE(config::Set(kUpgradeBeforeStartKey, "skip"));
  fs::create_directories(store_ / "store" / "1.1");
  ASSERT_TRUE(
      shared::WriteVersionPointer((store_ / "store").string(), shared::kActiveVersionFile, "1.1"));
  ASSERT_TRUE(StartManager({"store"}));
  EXPECT_TRUE(logs_.Has("skipping plugin check during startup"));
  EXPECT_EQ(Attr("incomplete plugin installations detected", "plugins"), "[store]");
  EXPECT_TRUE(shared::HasInstallComplete((store_ / "store" / "1.1").string()));
  EXPECT_TRUE(logs_.Has("plugin version matches but install incomplete, reinstalling"));
}

// Versions are compared part by part: 1.0.9 is behind the catalog's 1.1, while 1.10 is ahead of it
// because 10 is greater than 1.
TEST_F(PluginManagerTest, CatalogVersionsAreNeverDowngradedAndMissedOnlyReports) {
  ASSERT_TRUE(config::Set(kUpgradeBeforeStartKey, "missed"));
  // Fills the store first, so that the pointer can then be rewritten to pretend another version is
  // active.
  ASSERT_TRUE(StartManager({"store"}));
  ASSERT_TRUE(manager_->Stop());
  ASSERT_TRUE(shared::WriteVersionPointer((store_ / "store").string(), shared::kActiveVersionFile,
                                          "1.0.9"));
  manager_ = std::make_shared<pluginManagerModule>();
  ASSERT_TRUE(StartManager({"store"}));
  // This checks the report of the startup check and not where the pointer stands afterwards.
  EXPECT_EQ(Attr("plugin has update available but skipping upgrade", "latest_version"), "1.1");
  ASSERT_TRUE(manager_->Stop());

  ASSERT_TRUE(
      shared::WriteVersionPointer((store_ / "store").string(), shared::kActiveVersionFile, "1.10"));
  // Even the setting that allows upgrades must leave a pointer that is ahead of the catalog alone.
  ASSERT_TRUE(config::Set(kUpgradeBeforeStartKey, "upgrade"));
  manager_ = std::make_shared<pluginManagerModule>();
  ASSERT_TRUE(StartManager({"store"}));
  EXPECT_EQ(Attr("installed version ahead of catalog; auto-downgrade refused", "catalog_version"),
            "1.1");
  EXPECT_EQ(Pointer("store", shared::kActiveVersionFile), "1.10");
}

// The roster repeats "web" and lacks the "store" it requires. The check reports the duplicate, yet
// the start succeeds and all three plugins end up installed.
TEST_F(PluginManagerTest, ARosterThatDoesNotCloseIsReportedButEveryPluginIsExamined) {
  ASSERT_TRUE(StartManager({"web", "web", "tool"}));
  EXPECT_EQ(Attr("initial plugin check failed, continuing with existing plugins", "error"),
            R"(autostart roster contains duplicate plugin "web")");
  EXPECT_EQ(Pointer("web", shared::kActiveVersionFile), "2.0");
  EXPECT_EQ(Pointer("store", shared::kActiveVersionFile), "1.1");
  EXPECT_EQ(Pointer("tool", shared::kActiveVersionFile), "1.0");
}

// The store is lib/plugins, so joining "../escape" to it would give lib/escape. That path must not
// appear, and the valid name next to it is still installed.
TEST_F(PluginManagerTest, AnUnsafeRosterNameTouchesNothing) {
  ASSERT_TRUE(StartManager({"../escape", "store"}));
  EXPECT_FALSE(fs::exists(store_.parent_path() / "escape"));
  auto failed = logs_.Records("failed to check plugin");
  EXPECT_TRUE(failed.empty()) << "the catalog has no such plugin; its lookup fails first";
  EXPECT_EQ(Pointer("store", shared::kActiveVersionFile), "1.1");
}

// Goes through the ways a start is refused, in the order Start checks them, and shows what a
// refused start leaves undone.
TEST_F(PluginManagerTest, StartChecksAndTheirTexts) {
  auto no_roster = std::make_shared<module::testing::FakeAgentConfig>();
  // The expected message names the override file beside the main one: etc/belmoric.conf leads to
  // etc/belmoric-settings.conf.
  no_roster->config_file_path = scratch_.File("etc/belmoric.conf");
  auto none =
      manager_->Start(base::Context::Background(), manager_->Name(), bus_, no_roster, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no plugins configured: 'agent.plugins' holds no list of plugin names; set it in the "
            "override file '" +
                scratch_.File("etc/belmoric-settings.conf") + "'");
  // An empty roster is refused before the plugin directory is created.
  EXPECT_FALSE(fs::exists(store_));

  scratch_.Write("occupied", "a file, not a directory");
  // The path runs through a regular file, so creating the directory fails at "occupied".
  ASSERT_TRUE(config::Set("agent.plugin_dir", scratch_.File("occupied/plugins")));
  auto blocked = StartManager({"store"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "failed to create plugin directory: mkdir " +
                                           scratch_.File("occupied") + ": not a directory");

  // Both starts failed before the discovery service was set up, so the handler exists but answers
  // with an error.
  auto table = manager_->GetRpcHandlers();
  auto reply =
      table.at(std::string(core::kActionsExchange))
          .at("discover_plugin_updates")(std::string(core::kActionsExchange),
                                         "discover_plugin_updates", "actions.Ab12Cd34", {}, "");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error->Message(), "plugin manager not started");
}

// On a clock that moves only when the test advances it, installed before the bus, the
// configuration service and the manager exist.
class TimedPluginManagerTest : protected base::testing::SimulatedTime, public PluginManagerTest {};

// Start is given "store" alone while the setting lists "store" and "web", so a pass that follows
// the live roster can be told from one that follows the start-time roster.
TEST_F(TimedPluginManagerTest, ReconcileTasksRunFromStartUntilStop) {
  ASSERT_TRUE(config::Set(kCheckIntervalKey, "1h"));
  ASSERT_TRUE(config::Set(kUpgradeAfterStartKey, "1h"));
  ASSERT_TRUE(config::Set("agent.plugins", nlohmann::json::array({"store", "web"})));
  auto steps = std::make_shared<testing::RecordingSteps>();
  std::string steps_dir;
  // The factory may capture locals by reference because Start calls it before returning. It also
  // records the environment, to show that the configured directory reaches the steps.
  manager_ = std::make_shared<pluginManagerModule>([&](const ReconcileEnv& env) {
    steps_dir = env.plugin_dir;
    return steps;
  });
  ASSERT_TRUE(StartManager({"store"}));
  EXPECT_EQ(steps_dir, store_.string());
  // Published the moment Start has returned: the listener is already there.
  ASSERT_TRUE(bus_->Publish(std::string(core::kPluginEventExchange), "autostart.changed",
                            "agent-core:agent-config", {}, "agent.plugins"));
  // Once the janitor has been called, the single check expected below has been recorded with both
  // names.
  ASSERT_TRUE(steps->WaitForCalls("janitor", 1));
  EXPECT_THAT(steps->CallsOf("check"), ::testing::ElementsAre("check [store web]"));
  ASSERT_TRUE(control_.WaitFor("start_all_ordered"));
  // "web" can be started at once, since the catalog check at start had installed it although it
  // was not in that roster.
  EXPECT_EQ(control_.Requests("start_all_ordered").at(0).payload,
            R"({"ordered_names":["store","web"],"versions":{"store":"1.1","web":"2.0"}})");

  // Neither the periodic check nor the delayed one, both an hour away, holds the stop up.
  base::Result<> stopped;
  // With the simulated clock standing still, Stop can return only if it cancels the one-hour waits
  // and does not sit them out.
  EXPECT_TRUE(clock().ReturnsWithoutTimePassing([&] { stopped = manager_->Stop(); }));
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(logs_.Has("stopping periodic upgrade checker"));
  EXPECT_TRUE(logs_.Has("delayed upgrade check cancelled"));
}

class SilentRepositoryTest : public TimedPluginManagerTest {
 protected:
  // The server belongs to the suite, so the rule that withholds answers is removed before another
  // test uses it.
  void TearDown() override {
    env_->server().ClearRules();
    PluginManagerTest::TearDown();
  }
};

// The server takes the index request and never answers. The start must end by its own timeout,
// leave the incomplete version as it is and not try the repair, which would cost another ten
// seconds.
TEST_F(SilentRepositoryTest, AnUnreachableRepositoryDefersTheRepairAfterTenSeconds) {
  fs::create_directories(store_ / "store" / "1.1");
  ASSERT_TRUE(
      shared::WriteVersionPointer((store_ / "store").string(), shared::kActiveVersionFile, "1.1"));
  const std::string index(fixtures::kIndexPath);
  env_->server().SetRule(index, {{"withhold", true}});
  // Taken before the start because the server's count includes requests from before this test.
  const int before = env_->server().Requests(index);
  std::optional<base::Result<>> started;
  base::TaskGroup tasks;
  // Start blocks until the clock moves, so it runs in a task while this thread moves the clock.
  tasks.Go("start", [&] { started = StartManager({"store"}); });
  // The request is sent under the timeout, so its arrival shows that the deadline is already set.
  // Advancing earlier would push the deadline ten seconds further on and leave the start hanging.
  ASSERT_TRUE(env_->server().WaitForRequests(index, before + 1));
  Advance(kStartupCheckTimeout);
  tasks.Wait();
  ASSERT_TRUE(started && *started);
  EXPECT_THAT(Attr("initial plugin check failed, continuing with existing plugins", "error"),
              ::testing::Optional(HasSubstr("context deadline exceeded")));
  EXPECT_EQ(Attr("incomplete plugin reinstall deferred", "plugins"), "[store]");
  EXPECT_FALSE(logs_.Has("incomplete plugin installations detected"));
  EXPECT_FALSE(shared::HasInstallComplete((store_ / "store" / "1.1").string()));
  EXPECT_EQ(env_->server().Requests(index), before + 1) << "no second check is attempted";
}

// The clock is installed before the bus, the configuration service and the manager exist.
class ReconcileOrderTest : protected base::testing::SimulatedTime, public PluginManagerTest {};

// Holds a first pass inside its check, sends a command, then asks for a second pass. Once the gate
// opens the command must take the lock before that second pass, in the order of arrival.
TEST_F(ReconcileOrderTest, ACommandThatArrivesDuringAPassRunsBeforeAPassAskedForLater) {
  // With the periodic and the delayed check off, the two published changes are what brings passes
  // about, so the count of checks can be relied on.
  ASSERT_TRUE(config::Set(kCheckIntervalKey, "skip"));
  ASSERT_TRUE(config::Set(kUpgradeAfterStartKey, "skip"));
  auto steps = std::make_shared<testing::RecordingSteps>();
  // Shared between the test and the thread that runs the pass; `mu` guards all the other fields.
  struct Gate {
    base::Mutex mu;
    base::CondVar changed;
    int checks = 0;
    bool open = false;
    std::vector<size_t> commands_seen;
  };
  auto gate = std::make_shared<Gate>();
  // Run once by the test and again by `opens_at_end`, whose deleter is called even though its
  // pointer is null. The second opening changes nothing, as `open` stays true.
  const auto open_gate = [gate] {
    {
      base::MutexLock lock(gate->mu);
      gate->open = true;
    }
    gate->changed.NotifyAll();
  };
  // Whatever fails, the first pass ends before the manager is stopped.
  const std::shared_ptr<void> opens_at_end(nullptr, [open_gate](void*) { open_gate(); });
  // The first pass holds the lock until the gate opens; every pass notes how many commands had
  // asked who the gateway is by the time it ran.
  steps->SetCatalogCheck([gate, this](const std::vector<std::string>&) -> base::Result<> {
    base::MutexLock lock(gate->mu);
    // Noted before the wait, so the first entry shows the count from before the command was sent.
    gate->commands_seen.push_back(control_.Requests("get_plugin_instance_id").size());
    if (++gate->checks == 1) {
      gate->changed.NotifyAll();
      // The wait releases `mu`, which lets the test read `checks` and open the gate while the pass
      // still holds the reconcile lock.
      gate->changed.Wait(gate->mu, [&] { return gate->open; });
    }
    gate->changed.NotifyAll();
    return {};
  });
  manager_ = std::make_shared<pluginManagerModule>([steps](const ReconcileEnv&) { return steps; });
  ASSERT_TRUE(StartManager({"store"}));
  // ASSERT_TRUE needs a function that returns void, which this lambda is.
  const auto publish_change = [this] {
    ASSERT_TRUE(bus_->Publish(std::string(core::kPluginEventExchange), "autostart.changed",
                              "agent-core:agent-config", {}, "agent.plugins"));
  };
  publish_change();
  {
    // The command must not be sent before the first pass is inside its check, or it could take the
    // lock first.
    base::MutexLock lock(gate->mu);
    ASSERT_TRUE(base::testing::WaitBounded(gate->changed, gate->mu, 10s,
                                           [&] { return gate->checks == 1; }));
  }
  // The baseline, read while the first pass is blocked and before the command exists.
  const size_t asked_before = control_.Requests("get_plugin_instance_id").size();
  ASSERT_TRUE(bus_->Publish(std::string(core::kPluginLifecycleCommandExchange), "force-apply",
                            "api-gateway.Ab12Cd34", {{"command_id", "c1"}},
                            R"({"schema_version":1,"plugin_name":"store",)"
                            R"("deferral_id":"5f0c2a7e-3b1d-4c8e-9a6f-0d2e4b7c9a10"})"));
  // The command waits; after five seconds it says so, naming what holds the lock.
  ASSERT_TRUE(clock().WaitForDeadline(clock().Now() + 5s));
  // Asked for after the command's five-second wait is seen on the clock, so the command is queued
  // for the lock before the second pass.
  publish_change();
  Advance(5s);
  ASSERT_TRUE(logs_.WaitFor("force-apply command waits for the reconcile lock"));
  auto waits = logs_.Records("force-apply command waits for the reconcile lock");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].level, logging::kLevelInfo);
  EXPECT_EQ(module::testing::LogCapture::Attr(waits[0], "command_id"), "c1");
  // The notice names the reason of the pass that holds the lock, here the first published change.
  EXPECT_EQ(module::testing::LogCapture::Attr(waits[0], "held_by"), "autostart list changed");
  open_gate();
  {
    base::MutexLock lock(gate->mu);
    ASSERT_TRUE(base::testing::WaitBounded(gate->changed, gate->mu, 10s,
                                           [&] { return gate->checks == 2; }));
    // With n requests before the command, the passes must note n and n + 1. Had the second pass
    // overtaken the command, both entries would be n.
    EXPECT_EQ(gate->commands_seen, (std::vector<size_t>{asked_before, asked_before + 1}))
        << "the second pass ran after the command";
  }
  ASSERT_TRUE(logs_.WaitFor("plugin force-apply command rejected"));
  // Checked again at the end: the wait is reported once, not every five seconds or on release.
  EXPECT_EQ(logs_.Records("force-apply command waits for the reconcile lock").size(), 1u);
}

// Needs no fixture, because the point is a bus on which nobody serves the configuration. The
// roster is not empty, so Start gets past its first check and fails on the plugin directory,
// passing on the whole chain of causes.
TEST(PluginManagerStartTest, NeedsTheConfigurationService) {
  base::testing::TempDir scratch;
  ASSERT_TRUE(config::LoadAgent(scratch.File("belmoric.conf")));
  auto unserved_bus = module::testing::NewTestBus();
  pluginManagerModule manager;
  auto unreadable = manager.Start(base::Context::Background(), manager.Name(), unserved_bus,
                                  Roster({"database"}), nullptr);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(),
            "failed to get plugin directory: config get request failed for key "
            "'agent.plugin_dir': RPC error from exchange='config.v1.service' method='get': no "
            "handler registered for exchange 'config.v1.service'");
}

}  // namespace
}  // namespace belmoric::plugin_manager
