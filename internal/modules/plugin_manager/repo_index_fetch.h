#pragma once

#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/httpclient/client.h"
#include "internal/logging/logger.h"
#include "internal/modules/plugin_manager/repo_settings.h"
#include "internal/shared/repo_index.h"

namespace belmoric::plugin_manager {

// Bounds on what the repository may send: read in full before anything is verified, so a bad
// server must not be able to fill memory.
inline constexpr int64_t kMaxRepoIndexBytes = int64_t{64} << 20;
inline constexpr int64_t kMaxRepoSignatureBytes = 4096;

// Which part of obtaining a trusted index failed, attached to every failure of
// fetchVerifiedRepoIndexEvidence (find it with base::As<RepoFetchStep>). An index that cannot be
// had is an outage; a signature that cannot be had, does not verify or covers no catalog means
// the repository cannot be trusted. The step decides, never the words of the error.
enum class RepoFetchStep { kIndex, kSignature, kVerify };

// The verified catalog and the exact bytes the signature covers.
struct RepoIndexEvidence {
  shared::RepoIndex catalog;
  std::string index_bytes;
};

// The plugin repository as the manager reaches it: the signed index at the configured URL, its
// signature at the same URL followed by ".sig", and the packages below the index's directory.
// Safe for concurrent use; it holds no state beyond its settings and the client.
class PluginRepository {
 public:
  PluginRepository(RepoSettings settings, logging::Logger logger,
                   httpclient::EnvLookup env = httpclient::ProcessEnv);

  // Fetches the index and then its signature under `ctx`, and hands out the catalog only when the
  // signature verifies over the exact bytes with the configured key.
  base::Result<RepoIndexEvidence> fetchVerifiedRepoIndexEvidence(const base::Context& ctx) const;
  base::Result<shared::RepoIndex> fetchVerifiedRepoIndex(const base::Context& ctx) const;
  // The index URL with its path cut after the last "/"; the URL unchanged when it does not parse.
  std::string repoBaseURL() const;

  const httpclient::Client& httpClient() const { return http_; }

 private:
  const RepoSettings settings_;
  const logging::Logger logger_;
  const httpclient::Client http_;
};

}  // namespace belmoric::plugin_manager
