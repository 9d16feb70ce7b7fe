#pragma once

#include <string>
#include <string_view>

#include "internal/logging/logger.h"
#include "internal/shared/package_manifest.h"
#include "internal/shared/repo_index.h"

namespace belmoric::plugin_manager {

// Copies "active.version" to "previous.version" in `plugin_dir_of_plugin` before the active
// pointer moves. A failure only costs rollback metadata, so it is logged and the caller goes on.
void preservePreviousVersion(const logging::Logger& logger, const std::string& plugin_dir_of_plugin,
                             const std::string& plugin, std::string_view reason,
                             std::string_view action);

// The lifecycle fields of an installed manifest, in the form the catalog's checks take.
shared::RepoVersion lifecycleMetadataOf(const shared::PackageManifest& manifest);

}  // namespace belmoric::plugin_manager
