#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logging/testing/recording_handler.h"
#include "internal/modules/plugin_manager/catalog_check.h"
#include "internal/modules/plugin_manager/deferrals.h"
#include "internal/modules/plugin_manager/testing/repo_environment.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager::testing {

// The manager's side of a reconcile pass over a test repository: its records, the repository
// client and installer of the store under `store`, the deferral tables and the catalog check.
struct ReconcileCheck {
  ReconcileCheck(const RepoEnvironment& env, std::shared_ptr<core::MessageBus> bus,
                 std::string store)
      : store(std::move(store)),
        repository(env.Repository(records)),
        installer(std::make_shared<PluginInstaller>(this->store, repository, logger)),
        deferrals(std::make_shared<UpgradeDeferrals>(bus, this->store, logger)),
        check(bus, repository, installer, logger, deferrals) {}

  base::Result<> Check(const std::vector<std::string>& roster) const {
    return check.checkAndInstallPluginsWithBehavior(base::Context::Background(),
                                                    UpgradeBehavior::kUpgrade, roster);
  }
  // Installs `version` of `name` from the catalog as a fresh install does.
  void Install(const std::string& name, const std::string& version) const {
    auto catalog = repository->fetchVerifiedRepoIndex(base::Context::Background());
    ASSERT_TRUE(catalog) << catalog.error().Message();
    const auto& entry = catalog->Plugins.at(name).Platforms.at("linux_amd64").Versions.at(version);
    ASSERT_TRUE(installer->installPlugin(name, version, entry));
  }
  std::string Pointer(const std::string& name, std::string_view pointer) const {
    auto read = shared::ReadVersionPointer(store + "/" + name, pointer);
    return read ? *read : "<none>";
  }

  const std::string store;
  const std::shared_ptr<logging::testing::RecordingHandler> records =
      std::make_shared<logging::testing::RecordingHandler>();
  const logging::Logger logger{records};
  const std::shared_ptr<PluginRepository> repository;
  const std::shared_ptr<PluginInstaller> installer;
  const std::shared_ptr<UpgradeDeferrals> deferrals;
  const CatalogCheck check;
};

}  // namespace belmoric::plugin_manager::testing
