#include "internal/modules/plugin_manager/version_staging.h"

#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager {

void preservePreviousVersion(const logging::Logger& logger, const std::string& plugin_dir_of_plugin,
                             const std::string& plugin, std::string_view reason,
                             std::string_view action) {
  auto copied = shared::CopyVersionPointer(plugin_dir_of_plugin, shared::kActiveVersionFile,
                                           shared::kPreviousVersionFile);
  if (copied.result) return;
  logging::LogDegradation(logger, "previous plugin version pointer not preserved", reason, action,
                          "previous plugin version pointer failure details", copied.result.error(),
                          "plugin", plugin);
}

shared::RepoVersion lifecycleMetadataOf(const shared::PackageManifest& manifest) {
  return {.Package = {},
          .SHA256 = {},
          .StartMode = manifest.StartMode,
          .Provides = manifest.Provides,
          .Requires = manifest.Requires};
}

}  // namespace belmoric::plugin_manager
