#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "actions.pb.h"
#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"
#include "internal/core/rpc_handler.h"
#include "internal/logging/logger.h"
#include "internal/modules/plugin_manager/repo_index_fetch.h"
#include "internal/shared/repo_index.h"

namespace belmoric::plugin_manager {

inline constexpr std::string_view kDiscoveryMethod = "discover_plugin_updates";
inline constexpr std::string_view kDiscoveryCaller = "actions";
inline constexpr std::string_view kDiscoveryProtocol = "v1";
// A plugin's request ends after 5 s; the fetch must end before it, so that a slow repository
// reaches the caller as failure evidence and not as a time-out of its own request.
inline constexpr std::chrono::seconds kDiscoveryFetchTimeout{4};

// The text of the plugin's "active.version" in the installed store under `plugin_dir`.
base::Result<std::string> readInstalledVersion(const std::string& plugin_dir,
                                               const std::string& name);

// Answers the "actions" plugin which plugin updates the signed catalog offers, without installing,
// starting or stopping anything. A catalog that cannot be had or trusted is not an error of the
// request: the answer carries it as failure evidence, never with the error's own text.
class UpdateDiscovery {
 public:
  UpdateDiscovery(std::shared_ptr<const PluginRepository> repository, std::string plugin_dir,
                  logging::Logger logger, const base::Clock& wall = base::SystemClock());

  // The reply payload is the encoded result; the error refuses the caller or the request.
  core::RpcReply handlePluginUpdateDiscovery(const std::string& caller,
                                             const std::string& payload) const;

  // One status per catalog plugin and per directory of the installed store, by ascending name.
  std::vector<actions::v1::PluginUpdateStatus> discoverPluginUpdates(
      const shared::RepoIndex& index) const;
  actions::v1::PluginUpdateStatus discoverOne(const shared::RepoIndex& index,
                                              const std::string& name,
                                              std::string_view platform_key,
                                              actions::v1::Platform platform,
                                              actions::v1::Architecture architecture) const;

 private:
  void fillFailure(actions::v1::PluginUpdateDiscoveryResult& result,
                   const base::Error& error) const;

  const std::shared_ptr<const PluginRepository> repository_;
  const std::string plugin_dir_;
  const logging::Logger logger_;
  const base::Clock& wall_;
};

// The discovery a module serves: none until its Start has read the settings it needs.
class DiscoveryService {
 public:
  void Set(std::shared_ptr<const UpdateDiscovery> discovery);
  core::RpcReply Handle(const std::string& caller, const std::string& payload) const;

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<const UpdateDiscovery> discovery_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::plugin_manager
