#pragma once

#include <string_view>

#include "internal/base/result.h"

namespace belmoric::config {

// The keys that decide which plugin repository the agent trusts: the index-signing key and the
// authorities of the repository's server. They come from the root-owned main file only; anything
// that changes settings at run time on behalf of a plugin or the backend must refuse them, or a
// plugin could install its own key and then serve its own signed index.
inline constexpr std::string_view kPluginRepoPublicKeyKey = "agent.plugin_repo_public_key";
inline constexpr std::string_view kPluginRepoCAFileKey = "agent.plugin_repo_ca_file";

bool IsTrustAnchorKey(std::string_view key);

// Fails with "configuration key '<key>' is a trust anchor and is read from the main configuration
// file only" for a trust-anchor key.
base::Result<> RefuseTrustAnchorChange(std::string_view key);

}  // namespace belmoric::config
