#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/tar_mutator.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/shared/bpkg_extract.h"

namespace fs = std::filesystem;
using namespace belmoric;

namespace {

constexpr std::string_view kZstdMagic = "\x28\xb5\x2f\xfd";

// Inputs that are already zstd frames are taken as the package; anything else is taken as the
// tar archive and compressed, so that the fuzzer's changes reach the tar layer directly.
std::string PackageBytes(std::string_view input) {
  if (input.starts_with(kZstdMagic)) return std::string(input);
  std::string out(ZSTD_compressBound(input.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), 1);
  FUZZ_CHECK(!ZSTD_isError(n), "zstd compression failed");
  out.resize(n);
  return out;
}

// Nothing but regular files and directories below the target, and nothing new beside it.
void CheckScratch(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator(root)) {
    const auto name = entry.path().filename();
    FUZZ_CHECK(name == "package.bpkg" || name == "target", "an entry escaped the target");
  }
  FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(root / "package.bpkg")),
             "the archive was replaced");
  if (!fs::exists(fs::symlink_status(root / "target"))) return;
  for (const auto& entry : fs::recursive_directory_iterator(root / "target")) {
    const auto status = fs::symlink_status(entry.path());
    FUZZ_CHECK(fs::is_regular_file(status) || fs::is_directory(status),
               "extraction wrote something other than a file or a directory");
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  // Compressed inputs are left as they are: a repaired tar checksum inside them means nothing.
  if (std::string_view(reinterpret_cast<const char*>(data), size).starts_with(kZstdMagic)) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  return belmoric::fuzz::MutateTar(data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::testing::TempDir scratch;
  const fs::path root = scratch.path();
  const std::string package =
      PackageBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  scratch.Write("package.bpkg", package);

  const shared::ExpectedPackageIdentity identity{"database", "1.4.0", "linux_amd64"};
  // Small limits keep a run fast; the checks against them are what is exercised.
  const shared::BpkgLimits limits{
      .max_entries = 20, .max_entry_size = 1 << 20, .max_total_size = 2 << 20};
  auto manifest = shared::ExtractBpkg((root / "package.bpkg").string(), (root / "target").string(),
                                      identity, limits);
  if (manifest) {
    for (const auto& file : manifest->Files) {
      FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(root / "target" / file.Name)),
                 "a listed file is missing after a successful extraction");
    }
  }
  CheckScratch(root);
  fs::remove_all(root / "target");
  return 0;
}
