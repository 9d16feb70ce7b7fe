/*
 * Stages the copy of the version pointer on construction and renames it on commit; failures are
 * logged and not returned, so a caller goes on either way. Also recasts a manifest's lifecycle
 * fields as catalog metadata.
 */
#include "internal/modules/plugin_manager/version_staging.h"

#include <utility>

#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager {

PreviousVersionCopy::PreviousVersionCopy(const logging::Logger& logger,
                                         const std::string& plugin_dir_of_plugin,
                                         std::string plugin, std::string_view reason,
                                         std::string_view action)
    : logger_(logger), plugin_(std::move(plugin)), reason_(reason), action_(action) {
  auto staged = shared::StageVersionPointerCopy(plugin_dir_of_plugin, shared::kActiveVersionFile,
                                                shared::kPreviousVersionFile);
  if (!staged) {
    Degraded(staged.error());
    return;
  }
  staged_ = std::move(*staged);
}

void PreviousVersionCopy::Commit() {
  // Empty when staging failed or a commit has already run, so a further call does nothing.
  if (!staged_) return;
  if (auto committed = staged_->Commit(); !committed) Degraded(committed.error());
  // Dropped after a failed commit too, so it is not tried twice.
  staged_.reset();
}

void PreviousVersionCopy::Degraded(const base::Error& error) const {
  logging::LogDegradation(logger_, "previous plugin version pointer not preserved", reason_,
                          action_, "previous plugin version pointer failure details", error,
                          "plugin", plugin_);
}

// Package and digest stay empty, so the result suits checks of the lifecycle fields but cannot
// locate or verify a package.
shared::RepoVersion lifecycleMetadataOf(const shared::PackageManifest& manifest) {
  return {.Package = {},
          .SHA256 = {},
          .StartMode = manifest.StartMode,
          .Provides = manifest.Provides,
          .Requires = manifest.Requires};
}

}  // namespace belmoric::plugin_manager
