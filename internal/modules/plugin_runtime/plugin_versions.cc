/*
 * Chooses which installed version of a plugin to use and returns its directory, entrypoint and
 * requirements. resolvePluginVersion first tries a single directory, named by the caller or by the
 * active-version pointer, and falls back to findPluginVersions when that one is not usable. The
 * scan drops versions whose manifest can't be parsed and, if none remain, has
 * logPluginDirDiagnostic look through the directory for the cause. The diagnosis goes only to the
 * log and doesn't change the result.
 */
#include "internal/modules/plugin_runtime/plugin_versions.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/file_path.h"
#include "internal/base/os_error.h"
#include "internal/shared/package_manifest.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_runtime {

// Only whole elements "." and ".." are refused, so "1.0..2" passes while "a/b" does not. A NUL is
// refused because system calls end a path there: "demo", NUL, "x" would open "demo".
bool unsafePathElement(std::string_view element) {
  return element.empty() || element == "." || element == ".." ||
         element.find('/') != std::string_view::npos ||
         element.find('\0') != std::string_view::npos;
}

base::Result<PluginFileInfo> PluginVersions::resolvePluginVersion(
    const std::string& name, const std::string& requested) const {
  // Names and versions become path elements; nothing may lead out of the plugin store.
  if (unsafePathElement(name))
    return base::Fail(base::Errorf("no plugin versions found for {}", name));
  // An empty request is valid and means that the version is chosen here.
  if (!requested.empty() && unsafePathElement(requested)) {
    return base::Fail(base::Errorf("version {} not found for plugin {}", requested, name));
  }
  const std::string plugin_dir = base::PathJoin(settings_.pluginDirectoryPath(), name);
  std::string candidate = requested;
  if (candidate.empty()) {
    // The pointer is file content and gets the same check as a request. If it can't be read or is
    // refused, candidate stays empty and the scan decides.
    auto active = shared::ReadVersionPointer(plugin_dir, shared::kActiveVersionFile);
    if (active && !unsafePathElement(*active)) candidate = *active;
  }
  if (!candidate.empty()) {
    const std::string dir = base::PathJoin(plugin_dir, candidate);
    auto manifest =
        shared::ParsePackageManifest(base::PathJoin(dir, std::string(shared::kManifestFileName)));
    // Both the manifest and the completion marker are required, and a miss is not yet an error. If
    // the pointer names 2.0.0 but its marker is absent, the scan may still offer 1.9.0.
    if (manifest && shared::HasInstallComplete(dir)) {
      logger_.Debug("resolved plugin version directly", "plugin", name, "version", candidate);
      return PluginFileInfo{name, candidate, dir, manifest->Entrypoint,
                            manifest->Requires.value_or(std::vector<std::string>{})};
    }
  }
  auto versions = findPluginVersions(name);
  if (!versions || versions->empty()) {
    return base::Fail(base::Errorf("no plugin versions found for {}", name));
  }
  if (requested.empty()) {
    logger_.Debug("resolved plugin version via directory scan", "plugin", name, "version",
                  versions->front().Version);
    // Takes the first entry in the order of the scan, which findPluginVersions preserves when it
    // filters.
    return versions->front();
  }
  // An explicit request is never replaced by another version, and the text must match exactly:
  // "1.0" does not find "1.0.0".
  for (const PluginFileInfo& info : *versions) {
    if (info.Version == requested) return info;
  }
  return base::Fail(base::Errorf("version {} not found for plugin {}", requested, name));
}

base::Result<std::vector<PluginFileInfo>> PluginVersions::findPluginVersions(
    const std::string& name) const {
  const std::string plugin_dir = base::PathJoin(settings_.pluginDirectoryPath(), name);
  auto scanned = shared::ScanPluginVersions(plugin_dir);
  if (!scanned) return base::Fail(scanned.error());
  std::vector<PluginFileInfo> kept;
  for (const shared::VersionedPluginInfo& entry : *scanned) {
    auto manifest = shared::ParsePackageManifest(
        base::PathJoin(entry.Dir, std::string(shared::kManifestFileName)));
    if (!manifest) {
      logging::LogDegradation(logger_, "plugin version skipped", "plugin manifest is invalid",
                              "repair or remove the affected plugin version",
                              "failed to parse plugin manifest", manifest.error(), "plugin", name,
                              "version", entry.Version);
      // One broken version must not hide the others, so it is logged and left out.
      continue;
    }
    kept.push_back({name, entry.Version, entry.Dir, manifest->Entrypoint,
                    manifest->Requires.value_or(std::vector<std::string>{})});
  }
  // An empty list is returned as success, so callers have to check for it as well as for an error.
  if (kept.empty()) logPluginDirDiagnostic(name, plugin_dir);
  return kept;
}

void PluginVersions::logPluginDirDiagnostic(const std::string& name, const std::string& dir) const {
  std::error_code error;
  std::vector<std::string> entries;
  std::vector<std::string> version_dirs;
  // With an error code, a directory that can't be opened gives an empty range instead of an
  // exception, so the loop is skipped and the check below reports it.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    entries.push_back(entry.path().filename().string());
    if (entry.is_directory()) version_dirs.push_back(entry.path().filename().string());
  }
  if (error) {
    logging::LogDegradation(logger_, "plugin installation directory unavailable",
                            "plugin directory cannot be read",
                            "verify the plugin installation and directory permissions",
                            "failed to read plugin directory",
                            base::PathError("open", dir, error.value()), "plugin", name);
    return;
  }
  // Counts plain files too. A directory holding only a file passes this check and reaches the last
  // warning with empty version lists.
  if (entries.empty()) {
    logger_.Warn("plugin installation directory is empty", "reason",
                 "no installed plugin versions were found", "action",
                 "install a valid plugin package", "plugin", name);
    return;
  }
  // Directory iteration has no specified order; sorting keeps the logged lists stable between
  // runs.
  std::sort(version_dirs.begin(), version_dirs.end());
  std::vector<std::string> missing_marker;
  std::vector<std::string> bad_manifest;
  for (const std::string& version : version_dirs) {
    const std::string version_dir = base::PathJoin(dir, version);
    // The two checks are independent, so a version lacking both marker and manifest appears in
    // both lists.
    if (!shared::HasInstallComplete(version_dir)) missing_marker.push_back(version);
    if (!shared::ParsePackageManifest(
            base::PathJoin(version_dir, std::string(shared::kManifestFileName)))) {
      bad_manifest.push_back(version);
    }
  }
  logger_.Warn("no valid plugin versions found", "reason",
               "installed versions are incomplete or invalid", "action",
               "repair or reinstall the plugin package", "plugin", name, "version_dirs",
               version_dirs, "missing_install_complete", missing_marker,
               "missing_or_invalid_manifest", bad_manifest);
}

}  // namespace belmoric::plugin_runtime
