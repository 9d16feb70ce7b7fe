// How long a plugin signal takes from its publication to the api gateway's handler, against a
// direct request with the same payload to the same handler, measured in the same run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bench/common/must.h"
#include "bench/common/ratio_reporter.h"
#include "internal/base/context.h"
#include "internal/core/exchanges.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/signal_relay/proto/signal.pb.h"
#include "internal/modules/signal_relay/signal_relay_module.h"

namespace belmoric::bench {
namespace {

using namespace std::chrono_literals;

// Counts what reaches the gateway's handler and wakes whoever waits for a count.
class Arrivals {
 public:
  void Arrive() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    cv_.notify_all();
  }
  std::uint64_t Count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  void WaitFor(std::uint64_t count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
};

struct Setup {
  std::shared_ptr<core::MessageBus> bus = module::testing::NewTestBus();
  std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();
  std::unique_ptr<signal_relay::signalRelayModule> relay;

  explicit Setup(bool with_relay) {
    Must(bus->Serve(std::string(core::kApiRpcExchange), [arrivals = arrivals](auto&&...) {
      arrivals->Arrive();
      return core::RpcReply{};
    }), "serve");
    if (!with_relay) return;
    // No rate limit: the figure is the relay's path, not its throttle.
    signal_relay::SignalRelayOptions options;
    options.bucket_size = 1e18;
    options.refill_per_second = 1e18;
    relay = std::make_unique<signal_relay::signalRelayModule>(options);
    Must(relay->Start(base::Context::Background(), std::string(signal_relay::kModuleName), bus,
                      nullptr, nullptr),
         "start");
  }
  ~Setup() {
    if (relay) Must(relay->Stop(), "stop");
  }
};

void BM_Request(benchmark::State& state) {
  Setup setup(false);
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  ::belmoric::v1::SignalRelayRequest request;
  request.set_topic("bench.signal");
  request.set_source("bench.Ab12Cd34");
  request.set_payload(payload);
  const std::string encoded = request.SerializeAsString();
  for (auto _ : state) {
    auto reply = setup.bus->Request(std::string(core::kApiRpcExchange),
                                    std::string(signal_relay::kRelayMethod),
                                    std::string(signal_relay::kModuleName), {}, encoded, 2s);
    if (!reply.ok()) state.SkipWithError("request failed");
  }
}

void BM_Relay(benchmark::State& state) {
  Setup setup(true);
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  std::uint64_t sent = 0;
  for (auto _ : state) {
    Must(setup.bus->Publish(std::string(core::kSignalEventExchange), "bench.signal",
                            "bench.Ab12Cd34", {}, payload),
         "publish");
    setup.arrivals->WaitFor(++sent);
  }
}

BENCHMARK(BM_Request)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(BM_Relay)->Arg(64)->Arg(4096)->UseRealTime();

// "BM_Relay/64" is the case "64" of the implementation "Relay".
std::optional<RunSlot> SlotOf(const std::string& run_name) {
  const auto slash = run_name.find('/');
  if (!run_name.starts_with("BM_") || slash == std::string::npos) return std::nullopt;
  const auto end = run_name.find('/', slash + 1);
  return RunSlot{run_name.substr(slash + 1, end - slash - 1), run_name.substr(3, slash - 3)};
}

}  // namespace
}  // namespace belmoric::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  belmoric::bench::RatioReporter reporter(belmoric::bench::SlotOf,
                                          {.baseline = "Request", .others = {"Relay"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
