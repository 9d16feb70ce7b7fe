#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace belmoric::shared {

// One version of one plugin for one platform in the repository index.
struct RepoVersion {
  std::string Package;    // "package": archive path relative to the repository's base address
  std::string SHA256;     // "sha256": 64 lower-case hex digits
  std::string StartMode;  // "start_mode": "autostart" or "on-demand"
  // "provides" and "requires": absent (missing key or null) is told apart from an empty list.
  std::optional<std::vector<std::string>> Provides;
  std::optional<std::vector<std::string>> Requires;

  // The start mode and capability lists a version needs before the agent may run it. Fails with
  // "plugin <name quoted> is missing lifecycle metadata", "... has invalid start_mode ..." or
  // "plugin <name quoted>: <capability error>".
  base::Result<void> ValidateLifecycleMetadata(std::string_view plugin_name) const;
  // ValidateLifecycleMetadata, then "plugin %q start_mode %q is not autostart" for on-demand.
  base::Result<void> ValidateAutostartMetadata(std::string_view plugin_name) const;

  bool operator==(const RepoVersion&) const = default;
};

struct RepoPlatform {
  std::string Latest;                           // "latest"
  std::map<std::string, RepoVersion> Versions;  // "versions", keyed by version text
};

struct RepoPlugin {
  std::map<std::string, RepoPlatform> Platforms;  // "platforms", keyed by "<os>_<arch>"
};

// The latest version of a plugin for a platform, and its entry.
struct LatestVersion {
  std::string Version;
  RepoVersion Entry;
};

struct RepoIndex {
  std::map<std::string, RepoPlugin> Plugins;  // "plugins", keyed by plugin name

  // Checks that the platform's "latest" is a version name with an entry whose package path is
  // safe to append to the repository's address.
  base::Result<LatestVersion> LatestVersionInfo(std::string_view plugin_name,
                                                std::string_view platform) const;
};

// The raw 64-byte signature that an index must carry and the 32-byte key that checks it.
inline constexpr size_t kRepoIndexSignatureSize = 64;
inline constexpr size_t kRepoIndexPublicKeySize = 32;

// The identity (for base::Is) of an index whose signature the key does not verify.
inline const base::Error ErrRepoIndexSignature(
    "repo index signature verification failed \u2014 refusing to trust index");

// Checks the pure Ed25519 signature over the exact index bytes, and only then parses them. A
// signature of the wrong length or one that does not verify fails with ErrRepoIndexSignature,
// "repo index signature verification failed — refusing to trust index".
base::Result<RepoIndex> VerifyAndParseRepoIndex(std::span<const unsigned char> index,
                                                std::span<const unsigned char> signature,
                                                std::span<const unsigned char> public_key);

// Parses an index without any signature check; fails with "parse repo index: <cause>".
base::Result<RepoIndex> ParseRepoIndexFromBytes(std::string_view index);

// A capability list: "<label> must contain at least one capability" when one is required and the
// list is empty, "<label> contains an empty capability" for a blank entry,
// "<label> contains duplicate capability <entry quoted>" for a repeated one.
base::Result<void> validateCapabilities(std::string_view label,
                                        const std::optional<std::vector<std::string>>& list,
                                        bool require_one);

}  // namespace belmoric::shared
