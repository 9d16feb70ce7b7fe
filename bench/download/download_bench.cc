// downloadFile of a 64 MiB package against a bare libcurl GET of the same file to /dev/null, from
// the same local HTTPS server in the same run: what the digest, the file and our transfer loop
// cost over the transfer itself. The peak resident size shows that memory stays bounded.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "bench/common/ratio_reporter.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/modules/plugin_manager/package_install.h"
#include "tests/fixtures/repository.h"

namespace {

namespace fs = std::filesystem;
using belmoric::bench::RunSlot;

constexpr int64_t kPackageBytes = int64_t{64} << 20;
constexpr std::string_view kPackagePath = "/plugins/bench/bench-1.0.0-linux_amd64.bpkg";

// Members are destroyed in reverse order: the installer before the server, the server before the
// repository, and the directory last. Put a new member after the ones it depends on.
struct Setup {
  belmoric::base::testing::TempDir dir;
  std::unique_ptr<belmoric::fixtures::TestRepository> repo;
  std::unique_ptr<belmoric::fixtures::RepoServer> server;
  std::unique_ptr<belmoric::plugin_manager::PluginInstaller> installer;
  std::string url;
  std::string sha256;
};
// Benchmark functions receive only their state, so they reach main's local Setup through this
// pointer; it is set before the benchmarks run and cleared before the Setup is destroyed.
Setup* g_setup = nullptr;

// The kernel's high-water mark for this process, in KiB on Linux: it does not fall when memory is
// freed, so a later reading includes the earlier peaks.
long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string WritePackage(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  // A fixed seed gives the same bytes, and so the same digest, on every run.
  std::mt19937_64 random(7);
  std::vector<uint64_t> block(1 << 16);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr);
  // Each block is 65,536 words of 8 bytes, 524,288 bytes, so 128 rounds end exactly at
  // kPackageBytes; a block size that does not divide it would overshoot.
  for (int64_t written = 0; written < kPackageBytes;) {
    for (uint64_t& word : block)
      word = random();
    const auto bytes = static_cast<std::streamsize>(block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), bytes);
    EVP_DigestUpdate(hash.get(), block.data(), static_cast<size_t>(bytes));
    written += bytes;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(hash.get(), digest, &size);
  std::string hex;
  // Two digits per byte keep leading zeros: 0x0a becomes 0a, and the 32 bytes of SHA-256 become 64
  // characters.
  for (unsigned int i = 0; i < size; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

void BM_DownloadFile(benchmark::State& state) {
  const std::string destination = (g_setup->dir.path() / "download.bpkg").string();
  for (auto _ : state) {
    auto done = g_setup->installer->downloadFile(g_setup->url, destination, g_setup->sha256);
    if (!done) state.SkipWithError(done.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kPackageBytes);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024;
}

// libcurl takes a return other than size * count as a failed transfer. A write that returns -1
// becomes a huge size_t, so it ends the GET with an error, as a short write does.
size_t ToDevNull(char* data, size_t size, size_t count, void* fd) {
  return static_cast<size_t>(::write(*static_cast<int*>(fd), data, size * count));
}

void BM_CurlGet(benchmark::State& state) {
  int dev_null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    // A new handle starts with no open connection, so each iteration pays for its own TCP and TLS
    // set-up.
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, g_setup->url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, g_setup->repo->ca_file().c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, ToDevNull);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &dev_null);
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl GET failed");
    curl_easy_cleanup(easy);
  }
  ::close(dev_null);
  state.SetBytesProcessed(state.iterations() * kPackageBytes);
}

// Wall time for both: the server's work is in another process.
BENCHMARK(BM_DownloadFile)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_CurlGet)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

// Matches by prefix because the library appends settings such as the minimum time to the name.
// Both runs share one case so that they can be compared, and the second strings must equal the
// names main gives to RatioReporter.
std::optional<RunSlot> SlotOf(const std::string& run_name) {
  if (run_name.starts_with("BM_DownloadFile")) return RunSlot{"download 64 MiB", "downloadFile"};
  if (run_name.starts_with("BM_CurlGet")) return RunSlot{"download 64 MiB", "curl GET"};
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Setup setup;
  g_setup = &setup;
  setup.repo = std::make_unique<belmoric::fixtures::TestRepository>(setup.dir.path() / "repo");
  // The leading slash has to go: joining a path with an absolute one discards the left side, and
  // the package would land outside the repository.
  setup.sha256 = WritePackage(setup.repo->root() / std::string(kPackagePath).substr(1));
  setup.server = std::make_unique<belmoric::fixtures::RepoServer>(*setup.repo, true, 3600);
  setup.url = setup.server->Url(kPackagePath);
  auto repository = std::make_shared<belmoric::plugin_manager::PluginRepository>(
      belmoric::plugin_manager::RepoSettings{.manifest_url = setup.server->IndexUrl(),
                                             .public_key = {},
                                             .ca_file = setup.repo->ca_file()},
      belmoric::logging::NewModuleLogger("bench"));
  setup.installer = std::make_unique<belmoric::plugin_manager::PluginInstaller>(
      (setup.dir.path() / "store").string(), repository,
      belmoric::logging::NewModuleLogger("bench"));

  // Read after the set-up, so that the peak of writing the package and starting the server is not
  // counted as the benchmarks' growth.
  const long rss_before = PeakRssKiB();
  benchmark::Initialize(&argc, argv);
  belmoric::bench::RatioReporter reporter(SlotOf,
                                          {.baseline = "curl GET", .others = {"downloadFile"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  std::printf("(goal: downloadFile within 1.2x of the bare GET)\n");
  std::printf("peak RSS: %.1f MiB before, %.1f MiB after (package %lld MiB)\n", rss_before / 1024.0,
              PeakRssKiB() / 1024.0, static_cast<long long>(kPackageBytes >> 20));
  g_setup = nullptr;
  return 0;
}
