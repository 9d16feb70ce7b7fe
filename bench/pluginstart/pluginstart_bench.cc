// How long a plugin launch takes from the spawn to the plugin's registration, against how long the
// same child (the test plugin) takes from the spawn to its first write on standard output, which
// is what its own start-up costs before the protocol begins. Both are measured on real launches by
// the plugin runtime over the real stdio session, in the same run; the goal is within 2x.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "bench/common/ratio_reporter.h"
#include "internal/base/context.h"
#include "internal/logging/logger.h"
#include "internal/logging/simple_text_handler.h"
#include "internal/logging/writer.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/plugin_runtime/plugin_runtime.h"
#include "internal/modules/plugin_runtime/stdio_plugin_session.h"
#include "internal/modules/plugin_runtime/testing/runtime_internals.h"
#include "internal/modules/plugin_runtime/testing/runtime_testing.h"
#include "internal/process/pipe.h"
#include "internal/rpc/rpc_manager.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Sees when the child first writes to its standard output: the child's output reaches the
// session through this relay, which notes the time of the first bytes. Waiting for the pipe to
// become readable beside the session's reader would not do, as that reader may take the bytes
// before the waiter looks.
class FirstWriteProbe {
 public:
  ~FirstWriteProbe() { Join(); }

  // Called with the read end as the launch makes its session, just before the spawn; the session
  // gets the returned end instead.
  base::UniqueFd Relay(base::UniqueFd child_stdout) {
    spawned_ = Clock::now();
    auto pipe = process::MakePipe();
    if (!pipe) std::abort();
    relay_ = std::thread([this, from = std::move(child_stdout), to = std::move(pipe->write)] {
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::read(from.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (!seen_) {
          first_write_ = Clock::now();
          seen_ = true;
        }
        for (ssize_t done = 0; done < n;) {
          const ssize_t written =
              ::write(to.get(), buffer + done, static_cast<std::size_t>(n - done));
          if (written < 0 && errno == EINTR) continue;
          if (written <= 0) return;
          done += written;
        }
      }
    });
    return std::move(pipe->read);
  }
  // Ends once the child's output has ended or the session has closed its end.
  void Join() {
    if (relay_.joinable()) relay_.join();
  }

  Clock::time_point spawned() const { return spawned_; }
  std::optional<Clock::time_point> first_write() const {
    return seen_ ? std::optional(first_write_) : std::nullopt;
  }

 private:
  Clock::time_point spawned_;
  Clock::time_point first_write_;
  bool seen_ = false;
  std::thread relay_;
};

// A plugin runtime on a bus of its own with one installed test plugin that registers at once.
class Launcher {
 public:
  Launcher() {
    agent_.InstallTestPlugin("bench", tests::plugin_runtime::RegisterAndReady("bench"));
    config_.Set("agent.plugin_dir", agent_.dir().File("plugins") + "\n");
    config_.Set("agent.heartbeat_interval_seconds", "0\n");
    plugin_runtime::PluginRuntimeOptions options;
    options.session_factory = [this](base::UniqueFd in, base::UniqueFd out) {
      return plugin_runtime::NewStdioPluginSession(std::move(in), probe_->Relay(std::move(out)));
    };
    runtime_ = plugin_runtime::NewPluginRuntimeModule(std::move(options));
    auto started = runtime_->Start(base::Context::Background(), runtime_->Name(), bus_,
                                   std::make_shared<module::testing::FakeAgentConfig>(),
                                   rpc::NewRpcManager(bus_));
    if (!started) std::abort();
  }
  ~Launcher() { (void)runtime_->Stop(); }

  // One launch and its stop; the two durations from the spawn, or nothing when it failed.
  struct Durations {
    Clock::duration first_write;
    Clock::duration registered;
  };
  std::optional<Durations> Launch() {
    probe_ = std::make_unique<FirstWriteProbe>();
    const plugin_runtime::testing::RuntimeInternals internals(*runtime_);
    auto id = internals.StartPlugin("bench");
    const auto registered = Clock::now();
    if (!id) return std::nullopt;
    const bool stopped = static_cast<bool>(internals.stopper().stopPluginDetailed(*id, "shutdown"));
    probe_->Join();
    // The relay's thread noted the time before it ended.
    const auto first_write = probe_->first_write();
    if (!stopped || !first_write) return std::nullopt;
    return Durations{*first_write - probe_->spawned(), registered - probe_->spawned()};
  }

 private:
  tests::plugin_runtime::PluginAgent agent_;
  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  plugin_runtime::testing::FakeConfigService config_{bus_};
  std::unique_ptr<FirstWriteProbe> probe_;
  std::shared_ptr<plugin_runtime::PluginRuntime> runtime_;
};

void BM_PluginStart(benchmark::State& state, bool until_registered) {
  Launcher launcher;
  for (auto _ : state) {
    auto durations = launcher.Launch();
    if (!durations) {
      state.SkipWithError("launch failed");
      break;
    }
    const auto measured = until_registered ? durations->registered : durations->first_write;
    state.SetIterationTime(std::chrono::duration<double>(measured).count());
  }
}

BENCHMARK_CAPTURE(BM_PluginStart, first_write, false)->UseManualTime()->Iterations(20);
BENCHMARK_CAPTURE(BM_PluginStart, registered, true)->UseManualTime()->Iterations(20);

}  // namespace
}  // namespace belmoric::bench

int main(int argc, char** argv) {
  // As in the agent: a relay whose reader has gone gets an error, not the signal.
  ::signal(SIGPIPE, SIG_IGN);
  // The runtime's records of every launch and stop would bury the table.
  belmoric::logging::SetDefault(
      belmoric::logging::Logger(std::make_shared<belmoric::logging::SimpleTextHandler>(
          belmoric::logging::StderrWriter(),
          belmoric::logging::HandlerOptions{.level = belmoric::logging::kLevelError}, false, 0)));
  benchmark::Initialize(&argc, argv);
  belmoric::bench::RatioReporter reporter(belmoric::bench::CaseThenImplSlot,
                                          {.baseline = "first_write", .others = {"registered"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
