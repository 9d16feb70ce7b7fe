// The cost of a record the level gate drops and of a record written as a text line, each through
// the configured chain (component logger, interceptor, filter, text output), against writing the
// same line's bytes with one write(2) to the same sink, measured in the same run. Prints the
// ratios at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bench/common/ratio_reporter.h"
#include "internal/logging/component_filter.h"
#include "internal/logging/log_interceptor.h"
#include "internal/logging/logger.h"
#include "internal/logging/simple_text_handler.h"

namespace belmoric::bench {
namespace {

using namespace std::chrono_literals;

// Keeps the last line a handler wrote: the bytes of the baseline.
class CaptureWriter final : public logging::Writer {
 public:
  base::Result<> Write(std::string_view bytes) override {
    last = bytes;
    return {};
  }
  std::string last;
};

// The sinks, opened once: /dev/null, and an unlinked file in /tmp.
int SinkFd(std::string_view sink) {
  static const int dev_null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static const int file = [] {
    char path[] = "/tmp/logging-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    ::unlink(path);
    return fd;
  }();
  const int fd = sink == "devnull" ? dev_null : file;
  if (fd < 0) {
    std::perror("open sink");
    std::abort();
  }
  return fd;
}

// The configured chain in the shape the set-up builds (muting on, global level INFO), on one
// text output.
logging::Logger ChainOn(std::shared_ptr<logging::Writer> writer) {
  logging::Config config = logging::DefaultConfig();
  config.MuteAttrs = 1;
  auto output = logging::NewSimpleTextHandlerWithConfig(
      std::move(writer), logging::HandlerOptions{logging::kLevelTrace, false}, config);
  auto filter = logging::NewComponentFilterHandler(output, config);
  return logging::Logger(std::make_shared<const logging::LogInterceptor>(
      filter, std::make_shared<logging::LogForwarderSlot>(), false));
}

std::atomic<std::int64_t> lazy_computed{0};

// A record of the usual size: a few scalars, a duration and a value computed on demand.
void LogTypical(const logging::Logger& logger, logging::Level level) {
  logger.Log(level, "plugin heartbeat received", "plugin_id", "database.k3Jx9QaZ", "interval", 30s,
             "sequence", 1234, "healthy", true, logging::LazyAttr("detail", [] {
               lazy_computed.fetch_add(1, std::memory_order_relaxed);
               return logging::Value("computed");
             }));
}

// Runs `body` with `chain` as the process default logger, which component loggers reach.
template <class Body>
void WithDefault(const logging::Logger& chain, Body body) {
  const logging::Logger previous = logging::Default();
  logging::SetDefault(chain);
  body(logging::NewModuleLogger("agent-core:plugin-runtime"));
  logging::SetDefault(previous);
}

const std::string& TypicalLine() {
  static const std::string line = [] {
    auto capture = std::make_shared<CaptureWriter>();
    WithDefault(ChainOn(capture),
                [](const logging::Logger& logger) { LogTypical(logger, logging::kLevelInfo); });
    return capture->last;
  }();
  return line;
}

void BM_Write(benchmark::State& state, const char* sink) {
  const int fd = SinkFd(sink);
  const std::string& line = TypicalLine();
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) < 0) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

void BM_Record(benchmark::State& state, const char* sink, logging::Level level) {
  auto writer = std::make_shared<logging::FdWriter>(SinkFd(sink), sink);
  lazy_computed = 0;
  WithDefault(ChainOn(writer), [&](const logging::Logger& logger) {
    for (auto _ : state)
      LogTypical(logger, level);
  });
  state.counters["computed"] = static_cast<double>(lazy_computed.load());
}

BENCHMARK_CAPTURE(BM_Write, devnull, "devnull");
BENCHMARK_CAPTURE(BM_Record, filtered_devnull, "devnull", logging::kLevelDebug);
BENCHMARK_CAPTURE(BM_Record, written_devnull, "devnull", logging::kLevelInfo);
BENCHMARK_CAPTURE(BM_Write, file, "file");
BENCHMARK_CAPTURE(BM_Record, filtered_file, "file", logging::kLevelDebug);
BENCHMARK_CAPTURE(BM_Record, written_file, "file", logging::kLevelInfo);

// "BM_Record/written_file" -> case "file", impl "written"; "BM_Write/file" is the baseline of the
// "file" case: one write(2) of the line.
std::optional<RunSlot> SlotOf(const std::string& run_name) {
  std::vector<std::string> parts = NameParts(run_name);
  if (parts.size() < 2) return std::nullopt;
  if (parts[0] == "BM_Write") return RunSlot{parts[1], "write(2)"};
  const std::size_t underscore = parts[1].find('_');
  if (underscore == std::string::npos) return std::nullopt;
  return RunSlot{parts[1].substr(underscore + 1), parts[1].substr(0, underscore)};
}

// How many of the record's lazily computed values were computed.
void PrintComputed(const RatioReporter& reporter) {
  std::printf("\n%-20s %14s %14s  (write(2) of the %zu-byte line)\n", "sink", "filtered comp.",
              "written comp.", TypicalLine().size());
  for (const std::string& sink : reporter.Cases()) {
    std::printf("%-20s %14.0f %14.0f\n", sink.c_str(),
                reporter.Counter(sink, "filtered", "computed"),
                reporter.Counter(sink, "written", "computed"));
  }
}

}  // namespace
}  // namespace belmoric::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  belmoric::bench::RatioReporter reporter(
      belmoric::bench::SlotOf, {.baseline = "write(2)", .others = {"filtered", "written"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  belmoric::bench::PrintComputed(reporter);
  benchmark::Shutdown();
  return 0;
}
