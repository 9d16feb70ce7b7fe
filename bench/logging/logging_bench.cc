// The cost of a record the level gate drops and of a record written as a text line, each through
// the configured chain (component logger, interceptor, filter, text output), against writing the
// same line's bytes with one write(2) to the same sink, measured in the same run. Prints the
// ratios at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/common/ratio_reporter.h"
#include "bench/common/repetition_defaults.h"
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

// Takes each line and drops it: the chain's own work without any write(2).
class DiscardWriter final : public logging::Writer {
 public:
  base::Result<> Write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
};

// A file sink grows with every line, and what a write(2) to it costs depends on how much the file
// already holds and how much of it is still dirty: measured on one file that the baseline had
// already filled with a few hundred megabytes, the record paid for the baseline's growth. So each
// benchmark gets a fresh unlinked file, and every one of them starts it again from empty after
// the same number of lines (a log of a few megabytes, as before a rotation): baseline and record
// run over the same range of file sizes and pay the same truncations.
class Sink {
 public:
  static constexpr std::int64_t kLinesPerFile = 32 * 1024;

  explicit Sink(std::string_view kind) : file_(kind == "file") {
    if (file_) {
      char path[] = "/tmp/logging-bench-XXXXXX";
      fd_ = ::mkstemp(path);
      ::unlink(path);
    } else {
      fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    if (fd_ < 0) {
      std::perror("open sink");
      std::abort();
    }
  }
  ~Sink() { ::close(fd_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  int fd() const { return fd_; }

  // Called after each line: the file starts again once it holds kLinesPerFile of them.
  void LineWritten() {
    if (!file_ || ++lines_ < kLinesPerFile) return;
    lines_ = 0;
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
      std::perror("truncate sink");
      std::abort();
    }
  }

 private:
  const bool file_;
  int fd_ = -1;
  std::int64_t lines_ = 0;
};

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

// Counted by the one thread that logs: an atomic increment would add a locked instruction to the
// record that the line's write(2) does not pay.
std::int64_t lazy_computed = 0;

// The case of the record whose line is dropped instead of written.
constexpr std::string_view kNoWrite = "no write";

// A record of the usual size: a few scalars, a duration and a value computed on demand.
void LogTypical(const logging::Logger& logger, logging::Level level) {
  logger.Log(level, "plugin heartbeat received", "plugin_id", "database.k3Jx9QaZ", "interval", 30s,
             "sequence", 1234, "healthy", true, logging::LazyAttr("detail", [] {
               ++lazy_computed;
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

void BM_Write(benchmark::State& state, const char* kind) {
  Sink sink(kind);
  const std::string& line = TypicalLine();
  for (auto _ : state) {
    if (::write(sink.fd(), line.data(), line.size()) < 0) state.SkipWithError("write failed");
    sink.LineWritten();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

void BM_Record(benchmark::State& state, const char* kind, logging::Level level) {
  Sink sink(kind);
  auto writer = std::make_shared<logging::FdWriter>(sink.fd(), kind);
  lazy_computed = 0;
  WithDefault(ChainOn(writer), [&](const logging::Logger& logger) {
    for (auto _ : state) {
      LogTypical(logger, level);
      sink.LineWritten();
    }
  });
  state.counters["computed"] = static_cast<double>(lazy_computed);
}

// The written record with the line dropped instead of written: what the record costs on top of
// its write(2), had the write no effect on the caches the record's own work runs in.
void BM_Format(benchmark::State& state) {
  WithDefault(ChainOn(std::make_shared<DiscardWriter>()), [&](const logging::Logger& logger) {
    for (auto _ : state)
      LogTypical(logger, logging::kLevelInfo);
  });
}

BENCHMARK_CAPTURE(BM_Write, devnull, "devnull");
BENCHMARK_CAPTURE(BM_Record, filtered_devnull, "devnull", logging::kLevelDebug);
BENCHMARK_CAPTURE(BM_Record, written_devnull, "devnull", logging::kLevelInfo);
BENCHMARK_CAPTURE(BM_Write, file, "file");
BENCHMARK_CAPTURE(BM_Record, filtered_file, "file", logging::kLevelDebug);
BENCHMARK_CAPTURE(BM_Record, written_file, "file", logging::kLevelInfo);
BENCHMARK(BM_Format);

// "BM_Record/written_file" -> case "file", impl "written"; "BM_Write/file" is the baseline of the
// "file" case: one write(2) of the line. "BM_Format" is the written record of case "no write".
std::optional<RunSlot> SlotOf(const std::string& run_name) {
  std::vector<std::string> parts = NameParts(run_name);
  if (parts.size() == 1 && parts[0] == "BM_Format")
    return RunSlot{std::string(kNoWrite), "written"};
  if (parts.size() < 2) return std::nullopt;
  if (parts[0] == "BM_Write") return RunSlot{parts[1], "write(2)"};
  const std::size_t underscore = parts[1].find('_');
  if (underscore == std::string::npos) return std::nullopt;
  return RunSlot{parts[1].substr(underscore + 1), parts[1].substr(0, underscore)};
}

// How many of the record's lazily computed values were computed, and what the written record
// costs beyond its write(2) on each sink, against the same record with no write at all.
void PrintComputed(const RatioReporter& reporter) {
  std::printf("\n%-20s %14s %14s %14s  (write(2) of the %zu-byte line)\n", "sink", "filtered comp.",
              "written comp.", "written-write", TypicalLine().size());
  for (const std::string& sink : reporter.Cases()) {
    if (sink == kNoWrite) continue;
    std::printf("%-20s %14.0f %14.0f %14.1f\n", sink.c_str(),
                reporter.Counter(sink, "filtered", "computed"),
                reporter.Counter(sink, "written", "computed"),
                reporter.Figure(sink, "written") - reporter.Figure(sink, "write(2)"));
  }
  std::printf("%-20s %14s %14s %14.1f\n", std::string(kNoWrite).c_str(), "", "",
              reporter.Figure(std::string(kNoWrite), "written"));
}

}  // namespace
}  // namespace belmoric::bench

int main(int argc, char** argv) {
  // A write(2) to a file moves with the machine's other disk work by more than the difference
  // measured here.
  std::vector<char*> args = belmoric::bench::WithRepetitionDefaults(argc, argv, 7);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  belmoric::bench::RatioReporter reporter(
      belmoric::bench::SlotOf, {.baseline = "write(2)", .others = {"filtered", "written"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  belmoric::bench::PrintComputed(reporter);
  benchmark::Shutdown();
  return 0;
}
