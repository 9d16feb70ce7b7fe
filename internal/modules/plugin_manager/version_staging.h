#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/atomic_file.h"
#include "internal/logging/logger.h"
#include "internal/shared/package_manifest.h"
#include "internal/shared/repo_index.h"

namespace belmoric::plugin_manager {

// The copy of "active.version" to "previous.version" in two halves, around a stop of the running
// version: staged (written and flushed) when made, renamed into place by Commit. Either half
// failing only costs rollback metadata: it is logged with `reason` and `action`, and nothing more
// happens. Without an active pointer there is nothing to copy.
class PreviousVersionCopy {
 public:
  PreviousVersionCopy(const logging::Logger& logger, const std::string& plugin_dir_of_plugin,
                      std::string plugin, std::string_view reason, std::string_view action);
  void Commit();

 private:
  void Degraded(const base::Error& error) const;

  const logging::Logger logger_;
  const std::string plugin_;
  const std::string reason_;
  const std::string action_;
  std::optional<base::StagedReplacement> staged_;
};

// The lifecycle fields of an installed manifest, in the form the catalog's checks take.
shared::RepoVersion lifecycleMetadataOf(const shared::PackageManifest& manifest);

}  // namespace belmoric::plugin_manager
