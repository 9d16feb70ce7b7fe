/*
 * Parses each input as a repository index. A refusal must carry the parser's prefix; in an
 * accepted index, the latest version found for each plugin and platform must have a relative
 * package path and be listed for that platform.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/shared/repo_index.h"

using namespace belmoric;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto index =
      shared::ParseRepoIndexFromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!index) {
    FUZZ_CHECK(index.error().Message().starts_with("parse repo index: "), "unwrapped parse error");
    return 0;
  }
  // Everything the plugin manager asks of an index it has parsed.
  for (const auto& [plugin, entry] : index->Plugins) {
    for (const auto& [platform, versions] : entry.Platforms) {
      auto latest = index->LatestVersionInfo(plugin, platform);
      // No latest version for a platform is not a failure.
      if (!latest) continue;
      // The package path is appended to the repository's address.
      const std::string& package = latest->Entry.Package;
      // The search for ".." covers the whole string, so "a/../b" fails and so does "a..b".
      FUZZ_CHECK(
          !package.empty() && !package.starts_with('/') && package.find("..") == std::string::npos,
          "an unsafe package path was accepted");
      FUZZ_CHECK(versions.Versions.contains(latest->Version), "latest names no listed version");
      (void)latest->Entry.ValidateAutostartMetadata(plugin);
    }
  }
  return 0;
}
