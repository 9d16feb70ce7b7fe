#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace belmoric::shared::testing {

// Runs a shell command line; fails the calling test when it does not exit with 0.
void RunOrFail(const std::string& command);

// Writes `layout` (see testdata/make_tar.py) and builds the tar archive it describes at `out`.
void BuildTar(const nlohmann::json& layout, const std::filesystem::path& out);

// Compresses `tar` into `out` with the zstd command and its extra arguments.
void CompressZstd(const std::filesystem::path& tar, const std::filesystem::path& out,
                  const std::string& zstd_args = "-q");

// How far the process's peak resident size rose above its size before `run`, in bytes.
int64_t PeakMemoryGrowth(const std::function<void()>& run);

void WriteFile(const std::filesystem::path& path, std::string_view content);
std::string ReadFile(const std::filesystem::path& path);

}  // namespace belmoric::shared::testing
