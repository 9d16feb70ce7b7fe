// Package extraction throughput against the zstd and tar commands unpacking the same archive,
// and the memory extraction needs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bench/common/ratio_reporter.h"
#include "internal/shared/bpkg_extract.h"

namespace {

namespace fs = std::filesystem;
using belmoric::bench::NameParts;
using belmoric::bench::RunSlot;
using belmoric::shared::ExpectedPackageIdentity;

constexpr int64_t kPackageBytes = int64_t{64} << 20;
// 64 MiB over 16 files is 4,194,304 bytes each with no remainder, so the file sizes add up to
// kPackageBytes; keep the count a divisor of it.
constexpr int kFiles = 16;
// The manifest text in BuildPackage spells out the same three values, so change both together.
const ExpectedPackageIdentity kIdentity{"bench", "1.0", "linux_amd64"};

fs::path g_work;
fs::path g_archive;

// The shell runs the command and this waits for it; a nonzero exit status or a failure to start it
// gives false.
bool Run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// RUSAGE_SELF leaves out child processes, so the memory of the zstd and tar commands is not in
// this figure.
long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// 64 MiB in 16 files, half compressible text and half random bytes, with a manifest naming them.
bool BuildPackage() {
  std::string manifest =
      "schema_version: 2\nplugin_name: bench\nplugin_version: 1.0\nplatform: linux_amd64\n"
      "entrypoint: f0\nfiles:\n";
  nlohmann::json entries = nlohmann::json::array();
  entries.push_back({{"kind", "global"},
                     {"records",
                      {{"BELMORIC.plugin_name", kIdentity.PluginName},
                       {"BELMORIC.plugin_version", kIdentity.PluginVersion},
                       {"BELMORIC.platform", kIdentity.Platform}}}});
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("f{}", i);
    manifest += fmt::format("  - {{name: {}, role: {}}}\n", name, i == 0 ? "entrypoint" : "data");
    // Even files are text and odd ones random: f0, f2 up to f14 hold 32 MiB of text, f1 up to f15
    // 32 MiB of random bytes.
    entries.push_back({{"kind", "file"},
                       {"name", name},
                       {i % 2 ? "random_size" : "text_size", kPackageBytes / kFiles}});
  }
  // Added after the loop, because the manifest's text is complete only once every file is listed
  // in it.
  entries.push_back({{"kind", "file"}, {"name", "manifest.yaml"}, {"data", manifest}});
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script reads it.
  std::ofstream(g_work / "layout.json") << nlohmann::json{{"entries", entries}}.dump();
  const std::string tar = (g_work / "package.tar").string();
  return Run(fmt::format("/usr/bin/python3 '{}' '{}' '{}'", BELMORIC_MAKE_TAR,
                         (g_work / "layout.json").string(), tar)) &&
         Run(fmt::format("zstd -q -f -o '{}' '{}'", g_archive.string(), tar));
}

void FreshDir(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

void BM_ExtractBpkg(benchmark::State& state) {
  const fs::path target = g_work / "ours";
  for (auto _ : state) {
    // Deleting the previous round's files is left out of the time.
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
    auto manifest = belmoric::shared::ExtractBpkg(g_archive.string(), target.string(), kIdentity);
    if (!manifest) state.SkipWithError(manifest.error().Message().c_str());
  }
  // Counts the unpacked file contents, not the archive's own size, as BM_ZstdPipeTar does, so the
  // two throughputs compare.
  state.SetBytesProcessed(state.iterations() * kPackageBytes);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024;
}

void BM_ZstdPipeTar(benchmark::State& state) {
  const fs::path target = g_work / "theirs";
  const std::string command =
      fmt::format("zstd -q -dc '{}' | tar -x -C '{}'", g_archive.string(), target.string());
  for (auto _ : state) {
    state.PauseTiming();
    // tar -C needs an existing directory, so the target is created again here, while
    // BM_ExtractBpkg passes a path that does not exist yet.
    FreshDir(target);
    state.ResumeTiming();
    if (!Run(command)) state.SkipWithError("zstd | tar failed");
  }
  state.SetBytesProcessed(state.iterations() * kPackageBytes);
}

// Wall time for both: the baseline's work happens in child processes, whose CPU time the
// benchmark process does not see.
BENCHMARK(BM_ExtractBpkg)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ZstdPipeTar)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// Both runs measure one case, the extraction of the benchmark package.
std::optional<RunSlot> SlotOf(const std::string& run_name) {
  // The first part is the function's name; the settings the library appends follow it after
  // slashes.
  const std::string impl = NameParts(run_name).front();
  if (impl != "BM_ExtractBpkg" && impl != "BM_ZstdPipeTar") return std::nullopt;
  return RunSlot{"extract", impl == "BM_ExtractBpkg" ? "ExtractBpkg" : "zstd|tar"};
}

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp replaces the six X in place, so the string must be writable and holds the real
  // directory name afterwards.
  std::string pattern = (fs::temp_directory_path() / "belmoric-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  // BuildPackage and the benchmarks read these two globals, so they are set first.
  g_work = pattern;
  g_archive = g_work / "package.bpkg";
  if (!BuildPackage()) {
    std::fprintf(stderr, "cannot build the benchmark package\n");
    return 1;
  }
  const long rss_before = PeakRssKiB();
  benchmark::Initialize(&argc, argv);
  belmoric::bench::RatioReporter reporter(SlotOf,
                                          {.baseline = "zstd|tar", .others = {"ExtractBpkg"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  std::printf("(zstd|tar: zstd -dc | tar -x; an ExtractBpkg x below 1 is faster)\n");
  std::printf("peak RSS: %.1f MiB before extracting, %.1f MiB after (package %lld MiB)\n",
              rss_before / 1024.0, PeakRssKiB() / 1024.0,
              static_cast<long long>(kPackageBytes >> 20));
  benchmark::Shutdown();
  fs::remove_all(g_work);
  return 0;
}
