#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/config/trust_anchor.h"
#include "internal/shared/repo_index.h"

namespace belmoric::plugin_manager {

inline constexpr std::string_view kManifestURLKey = "agent.plugin_manifest_url";
inline constexpr std::string_view kRepoPublicKeyKey = config::kPluginRepoPublicKeyKey;
inline constexpr std::string_view kRepoCAFileKey = config::kPluginRepoCAFileKey;

// The index URL and the index-signing key this build was made for (base64 of the 32 raw Ed25519
// bytes; empty when the build names none).
std::string_view defaultManifestURL();
std::string_view repoIndexPublicKey();

using RepoPublicKey = std::array<unsigned char, shared::kRepoIndexPublicKeySize>;

// The key of the setting's text form. Fails with "repository public key is not base64" or
// "repository public key has <n> bytes, want 32"; an empty text is "no repository public key
// configured".
base::Result<RepoPublicKey> decodeRepoPublicKey(std::string_view text);

// Where the catalog comes from and what it must be signed and served with.
struct RepoSettings {
  std::string manifest_url{};
  // None: every index is refused.
  std::optional<RepoPublicKey> public_key{};
  // PEM authorities for the repository's server; empty: the system store.
  std::string ca_file{};
  // A request to the repository that receives nothing for this long ends; zero: no such bound.
  std::chrono::nanoseconds stall_timeout{};
};

}  // namespace belmoric::plugin_manager
