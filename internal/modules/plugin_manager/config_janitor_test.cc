/*
 * Runs sweeps against a fake configuration store and a plugin control handler on a real test bus.
 * A test declares configuration for some owners, says which of them are installed or running, and
 * runs a sweep; it then compares the delete requests the store received with the declarations and
 * rows that are left. The store is served by each test itself, so that one of them can also sweep
 * while nothing answers.
 */
#include "internal/modules/plugin_manager/config_janitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "internal/base/mutex.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/core/exchanges.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/plugin_manager/plugin_control.h"
#include "tests/fakedb/fake_db.h"

namespace belmoric::plugin_manager {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The janitor on a real bus, with the stand-in configuration store and a plugin runtime that
// reports the instances the test says are running.
class ConfigJanitorTest : public ::testing::Test {
 protected:
  // The handler knows one method and answers it only for names in the running set; anything else
  // gets an error reply. It takes the lock because the set is changed by the test while the
  // handler may be called from the bus.
  void SetUp() override {
    ASSERT_TRUE(
        bus_->Serve(std::string(core::kPluginControlExchange),
                    [this](const std::string&, const std::string& method, const std::string&,
                           const core::Metadata&, const std::string& name) {
                      core::RpcReply reply;
                      base::MutexLock lock(mu_);
                      if (method == "get_plugin_instance_id" && running_.contains(name)) {
                        reply.payload = name + ".Ab12Cd34";
                      } else {
                        reply.error = base::Error("plugin not running");
                      }
                      return reply;
                    }));
  }
  void TearDown() override {
    // The store is served on the bus, so it is stopped before the bus closes.
    db_->Stop();
    EXPECT_TRUE(bus_->Close());
  }

  // Puts a declaration and a row under the same type, so that a test can see whether a delete
  // removes both.
  void Declare(const std::string& type, const std::string& owner) {
    db_->PutDeclaration({.ConfigType = type, .Schema = "{}", .Version = "1", .OwnerPlugin = owner});
    db_->PutRow({.ConfigType = type});
  }
  void SetRunning(std::set<std::string> names) {
    base::MutexLock lock(mu_);
    running_ = std::move(names);
  }
  // An empty directory name selects the test's own store. The callback holds its own share of the
  // bus, so it does not depend on the fixture's pointer.
  ConfigJanitor Janitor(std::string dir = "") const {
    return ConfigJanitor(
        bus_, dir.empty() ? store_.path().string() : dir,
        [bus = bus_](const std::string& name) { return isPluginRunning(bus.get(), name); },
        logging::Logger(records_));
  }
  // Reads the requests and not their effect, so a delete that the store refused is listed too.
  std::vector<std::string> DeletedOwners() const {
    std::vector<std::string> owners;
    for (const auto& request : db_->Requests("delete_configs_by_owner")) {
      owners.push_back(nlohmann::json::parse(request.payload).at("owner_plugin"));
    }
    return owners;
  }
  std::set<std::string> DeclaredTypes() const {
    std::set<std::string> types;
    for (const auto& declaration : db_->Declarations())
      types.insert(declaration.ConfigType);
    return types;
  }

  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  std::shared_ptr<fakedb::FakeDB> db_ = fakedb::FakeDB::New();
  base::testing::TempDir store_;
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  base::Mutex mu_;
  std::set<std::string> running_;
};

TEST_F(ConfigJanitorTest, DeletesOnlyWhatPluginsThatAreGoneLeftBehind) {
  ASSERT_TRUE(db_->Serve(*bus_));
  std::filesystem::create_directories(store_ / "kept" / "1.0");  // incomplete still counts
  // One case each for the agent's own module, no owner and an installed plugin, then an owner with
  // three declarations and one with a single one.
  Declare("agent.plugins", "agent-core:agent-config");
  Declare("engine.own", "");
  Declare("kept.settings", "kept");
  Declare("gone.a", "gone");
  Declare("gone.b", "gone");
  Declare("gone.c", "gone");
  Declare("other.one", "other");
  Janitor().janitorRemovedPluginConfigs();

  // The matcher also fixes the number of requests: a second delete for the owner with three
  // declarations would fail here.
  EXPECT_THAT(DeletedOwners(), UnorderedElementsAre("gone", "other"));
  EXPECT_EQ(DeclaredTypes(),
            (std::set<std::string>{"agent.plugins", "engine.own", "kept.settings"}));
  EXPECT_TRUE(db_->Row("agent.plugins").has_value());
  EXPECT_FALSE(db_->Row("gone.b").has_value());
  std::vector<std::string> logged;
  for (const auto& record : records_->RecordsOf("removed plugin's config declarations deleted")) {
    logged.push_back(*logging::testing::AttrText(record, "plugin"));
  }
  EXPECT_THAT(logged, UnorderedElementsAre("gone", "other"));
  // Covers the listing as well as the deletes: both must carry the plugin manager's own source
  // name.
  for (const auto& request : db_->Requests()) {
    EXPECT_EQ(request.source, "agent-core:plugin-manager") << request.method;
  }
}

TEST_F(ConfigJanitorTest, ARunningInstanceKeepsItsDeclarationsUntilItIsGone) {
  ASSERT_TRUE(db_->Serve(*bus_));
  Declare("lingering.settings", "lingering");
  // The plugin has no directory in the store, so the running instance is all that protects its
  // declarations.
  SetRunning({"lingering"});
  Janitor().janitorRemovedPluginConfigs();
  EXPECT_TRUE(DeletedOwners().empty());
  EXPECT_EQ(DeclaredTypes(), std::set<std::string>{"lingering.settings"});

  SetRunning({});
  // Uses a new janitor on the same store; only the answer of the runtime has changed since the
  // first sweep.
  Janitor().janitorRemovedPluginConfigs();
  EXPECT_THAT(DeletedOwners(), ElementsAre("lingering"));
  EXPECT_TRUE(DeclaredTypes().empty());
}

TEST_F(ConfigJanitorTest, AFailedDeleteIsLoggedAndTheSweepGoesOn) {
  ASSERT_TRUE(db_->Serve(*bus_));
  Declare("first.settings", "first");
  Declare("second.settings", "second");
  // The refusal applies to both owners, so the second request shows that the first failure did not
  // end the sweep.
  db_->Refuse("delete_configs_by_owner", "disk full");
  Janitor().janitorRemovedPluginConfigs();
  EXPECT_THAT(DeletedOwners(), UnorderedElementsAre("first", "second"));
  const auto warned = records_->RecordsOf("removed plugin's config rows not deleted");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(logging::testing::AttrText(warned[0], "reason"),
            "the config-store delete for an uninstalled plugin's declarations failed");
  EXPECT_EQ(logging::testing::AttrText(warned[0], "action"),
            "rows remain until the next reconcile pass retries");
  // Each failed delete leaves two records: the warning with its reason and action, and this one
  // with the error text.
  const auto details = records_->RecordsOf("config janitor delete failure details");
  ASSERT_EQ(details.size(), 2u);
  EXPECT_THAT(logging::testing::AttrText(details[0], "error"),
              ::testing::Optional(::testing::HasSubstr("disk full")));
  EXPECT_FALSE(records_->Has("removed plugin's config declarations deleted"));
}

TEST_F(ConfigJanitorTest, WithoutTheStoreOrThePluginDirectoryNothingIsDeleted) {
  // The "database" plugin does not run: nothing serves the configuration exchange.
  Janitor().janitorRemovedPluginConfigs();
  // The listing fails because no handler answers, and the sweep ends with a single debug record
  // and no warning.
  const auto skipped = records_->RecordsOf("config declaration sweep skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, logging::kLevelDebug);
  EXPECT_THAT(logging::testing::AttrText(skipped[0], "error"),
              ::testing::Optional(::testing::HasSubstr("no handler registered")));

  // Now the store answers and holds an owner that would qualify for deletion, so only the missing
  // directory can stop the sweep.
  ASSERT_TRUE(db_->Serve(*bus_));
  Declare("gone.settings", "gone");
  const std::string missing = (store_ / "missing").string();
  Janitor(missing).janitorRemovedPluginConfigs();
  const auto unreadable = records_->RecordsOf("plugin directory unreadable for config sweep");
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(logging::testing::AttrText(unreadable[0], "dir"), missing);
  // Not even a listing was sent, because the directory is read before the store is asked.
  EXPECT_TRUE(db_->Requests().empty());
  EXPECT_EQ(DeclaredTypes(), std::set<std::string>{"gone.settings"});
}

}  // namespace
}  // namespace belmoric::plugin_manager
