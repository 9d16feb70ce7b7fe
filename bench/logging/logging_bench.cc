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
#include <map>
#include <string>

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

// Keeps the time per operation of every run and prints each record's cost as a multiple of the
// write(2) of its sink.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.iterations == 0) continue;
      const std::string name = run.benchmark_name();  // "BM_Record/written_file"
      const std::string kase = name.substr(name.find('/') + 1);
      ns_per_op_[kase] = run.GetAdjustedRealTime();
      if (auto computed = run.counters.find("computed"); computed != run.counters.end()) {
        computed_[kase] = computed->second.value;
      }
    }
  }

  void PrintRatios() const {
    std::printf("\n%-20s %12s %12s %14s\n", "record", "ns/record", "x write(2)", "values computed");
    for (const auto& [kase, ns] : ns_per_op_) {
      const std::string sink = kase.substr(kase.find('_') + 1);
      if (kase == sink) continue;  // a baseline
      const auto baseline = ns_per_op_.find(sink);
      if (baseline == ns_per_op_.end() || baseline->second <= 0) continue;
      const auto computed = computed_.find(kase);
      std::printf("%-20s %12.1f %12.2f %14.0f\n", kase.c_str(), ns, ns / baseline->second,
                  computed == computed_.end() ? 0.0 : computed->second);
    }
    for (const auto& [kase, ns] : ns_per_op_) {
      if (kase.find('_') == std::string::npos) {
        std::printf("%-20s %12.1f  (one write(2) of the %zu-byte line)\n", kase.c_str(), ns,
                    TypicalLine().size());
      }
    }
  }

 private:
  std::map<std::string, double> ns_per_op_;
  std::map<std::string, double> computed_;
};

}  // namespace
}  // namespace belmoric::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  belmoric::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
