#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace belmoric::shared {

// One element of a schema 2 manifest's "files".
struct ManifestFile {
  std::string Name;  // "name": a base file name at the package root
  std::string Role;  // "role": "entrypoint", "helper" or any other text

  bool operator==(const ManifestFile&) const = default;
};

inline constexpr std::string_view kManifestFileName = "manifest.yaml";
inline constexpr std::string_view kRoleEntrypoint = "entrypoint";
inline constexpr std::string_view kRoleHelper = "helper";

// The "manifest.yaml" at the root of every plugin package.
struct PackageManifest {
  int64_t SchemaVersion = 0;                         // "schema_version"; 2 requires the file list
  std::string PluginName;                            // "plugin_name"
  std::string PluginVersion;                         // "plugin_version"
  std::string Platform;                              // "platform"
  std::string StartMode;                             // "start_mode"
  std::string Entrypoint;                            // "entrypoint"
  std::optional<std::vector<std::string>> Provides;  // "provides"
  std::optional<std::vector<std::string>> Requires;  // "requires"
  std::vector<ManifestFile> Files;                   // "files"
  std::string MinAgentVersion;                       // "min_agent_version"
};

// Reads and checks a manifest file; the first failed check ends the parse and nothing of the
// manifest is returned.
base::Result<PackageManifest> ParsePackageManifest(const std::string& path);

// A name that can only mean a file at the package root: non-empty, no "/" or "\", no ".."
// anywhere and, since it becomes a path, no NUL byte.
bool isBaseFilename(std::string_view name);

}  // namespace belmoric::shared
