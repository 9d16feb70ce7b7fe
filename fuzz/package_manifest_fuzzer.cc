/*
 * Parses each input as a package manifest from a file. A refusal must carry a message; an accepted
 * manifest must keep the rules on file names and entrypoint checked below.
 */
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/shared/package_manifest.h"

using namespace belmoric;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::testing::TempDir scratch;
  const std::string path =
      scratch.Write("manifest.yaml", std::string(reinterpret_cast<const char*>(data), size));
  auto manifest = shared::ParsePackageManifest(path);
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().Message().empty(), "a refusal without a reason");
    return 0;
  }
  // What an accepted manifest promises to the installer, which turns these names into paths.
  FUZZ_CHECK(shared::isBaseFilename(manifest->Entrypoint), "entrypoint is not a base file name");
  // Only schema version 2 has its file list checked here; for other versions the entrypoint name
  // is the only check.
  if (manifest->SchemaVersion == 2) {
    std::set<std::string> names;
    size_t entrypoints = 0;
    for (const auto& file : manifest->Files) {
      FUZZ_CHECK(shared::isBaseFilename(file.Name), "listed file is not a base file name");
      FUZZ_CHECK(names.insert(file.Name).second, "listed file appears twice");
      if (file.Role == shared::kRoleEntrypoint) {
        ++entrypoints;
        FUZZ_CHECK(file.Name == manifest->Entrypoint, "entrypoint file differs from entrypoint");
      }
    }
    // Zero fails here as well as two, so an accepted version 2 manifest cannot have an empty file
    // list.
    FUZZ_CHECK(entrypoints == 1, "not exactly one entrypoint file");
  }
  return 0;
}
