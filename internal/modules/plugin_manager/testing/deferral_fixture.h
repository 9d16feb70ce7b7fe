#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/testing/manual_wall_clock.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/plugin_manager/deferrals.h"
#include "internal/modules/plugin_manager/package_install.h"
#include "internal/modules/plugin_manager/testing/installed_store.h"
#include "internal/modules/plugin_manager/testing/recording_runtime.h"

namespace belmoric::plugin_manager::testing {

// The deferral logic on a real bus against a recording runtime, with a wall clock that moves only
// when the test says, deferral ids "id-1", "id-2", ..., a record of the plugins forgotten as
// delisted, and the manager's work, which StopManager ends.
class DeferralFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kStartUnix = 1'800'000'000;

  void TearDown() override { EXPECT_TRUE(bus_->Close()); }

  void AdvanceWall(std::chrono::seconds by) { wall_.Advance(by); }
  // Ends the manager's work, as its stop does.
  void StopManager() { work_.second(); }
  int64_t WallUnix() const {
    return std::chrono::floor<std::chrono::seconds>(wall_.Now().time_since_epoch()).count();
  }

  std::vector<std::string> Forgotten() const {
    base::MutexLock lock(forgotten_->mu);
    return forgotten_->names;
  }
  std::optional<std::string> Attr(std::string_view message, std::string_view key,
                                  size_t index = 0) const {
    auto found = records_->RecordsOf(message);
    if (found.size() <= index) return std::nullopt;
    return logging::testing::AttrText(found[index], key);
  }
  // The deferral logic of a next agent on the same store, bus and hooks.
  std::shared_ptr<UpgradeDeferrals> NewDeferrals() {
    return std::make_shared<UpgradeDeferrals>(
        bus_, store_.path(), logger_,
        DeferralHooks{.wall_clock = &wall_,
                      .newDeferralID = [this] { return "id-" + std::to_string(++ids_); },
                      .forgetDelisted =
                          [forgotten = forgotten_](const std::string& name) {
                            base::MutexLock lock(forgotten->mu);
                            forgotten->names.push_back(name);
                          },
                      .work = work_.first});
  }
  std::string IdOf(const std::string& plugin) const {
    auto record = deferrals_->deferralOf(plugin);
    return record ? record->DeferralID : "<none>";
  }

  // A running plugin "app" 1.0 with a dependent "ui" that requires its capability; 1.1 and the
  // other given versions of "app" are installed beside it.
  void RunAppWithDependent(const std::vector<std::string>& other_versions = {"1.1"}) {
    store_.Install({.name = "app", .version = "1.0", .provides = "[api]"});
    for (const auto& version : other_versions)
      store_.Install({.name = "app", .version = version, .provides = "[api]"});
    store_.Install({.name = "ui", .version = "1.0", .provides = "[screen]", .requires_ = "[api]"});
    store_.SetPointer("app", shared::kActiveVersionFile, "1.0");
    runtime_.Run("app", "1.0");
    runtime_.Run("ui", "1.0");
  }
  void UiBusy(std::string cls, std::string detail = "export") {
    runtime_.SetWorkload(
        "ui", {.busy = true, .workload_class = std::move(cls), .detail = std::move(detail)});
  }

  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  logging::Logger logger_{records_};
  InstalledStore store_;
  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  RecordingRuntime runtime_{*bus_};

 private:
  struct ForgottenNames {
    base::Mutex mu;
    std::vector<std::string> names BELMORIC_GUARDED_BY(mu);
  };
  base::testing::ManualWallClock wall_{WallTime(std::chrono::seconds(kStartUnix))};
  std::atomic<int> ids_{0};
  const std::shared_ptr<ForgottenNames> forgotten_ = std::make_shared<ForgottenNames>();
  const std::pair<base::Context, base::CancelFunc> work_ =
      base::WithCancel(base::Context::Background());

 protected:
  std::shared_ptr<UpgradeDeferrals> deferrals_ = NewDeferrals();
  // Only for targets that are already complete: the repository it knows serves nothing.
  const PluginInstaller installer_{
      store_.path(),
      std::make_shared<const PluginRepository>(RepoSettings{}, logger_, httpclient::ProcessEnv),
      logger_};
};

}  // namespace belmoric::plugin_manager::testing
