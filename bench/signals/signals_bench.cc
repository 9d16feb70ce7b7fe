// How long a plugin signal takes from its publication to the api gateway's handler, against a
// direct request with the same payload to the same handler, measured in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/must.h"
#include "bench/common/ratio_reporter.h"
#include "bench/common/repetition_defaults.h"
#include "internal/base/adaptive_spin.h"
#include "internal/base/context.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/bus/saferecv/receive_loop.h"
#include "internal/core/exchanges.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/signal_relay/proto/signal.pb.h"
#include "internal/modules/signal_relay/signal_relay_module.h"

namespace belmoric::bench {
namespace {

using namespace std::chrono_literals;

// Notes when each request reaches the gateway's handler and wakes whoever waits for a count.
class Arrivals {
 public:
  // How long WaitFor polls before it blocks.
  static constexpr std::chrono::milliseconds kPollTime{1};

  void Arrive() {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      ++count_;
      last_ = now;
      arrived_.store(count_, std::memory_order_release);
    }
    cv_.notify_all();
  }
  // When the `count`-th request reached the handler; none if it has not within `timeout`.
  //
  // Polls first, as the direct request's caller polls for its reply: the next signal is then
  // published as soon as this one arrived, rather than after this thread's wake-up, which on a
  // virtual machine takes longer than the signal's way and would hold every signal apart by it.
  std::optional<std::chrono::steady_clock::time_point> WaitFor(std::uint64_t count,
                                                               std::chrono::nanoseconds timeout) {
    base::AdaptiveSpin().PollUntil(std::chrono::steady_clock::now() + kPollTime, [&] {
      return arrived_.load(std::memory_order_acquire) >= count;
    });
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return count_ >= count; })) return std::nullopt;
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
  std::chrono::steady_clock::time_point last_;
  // count_, for the poll, which reads it without the lock.
  std::atomic<std::uint64_t> arrived_{0};
};

struct Setup {
  std::shared_ptr<core::MessageBus> bus = module::testing::NewTestBus();
  std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();
  std::unique_ptr<signal_relay::signalRelayModule> relay;

  explicit Setup(bool with_relay) {
    Must(bus->Serve(std::string(core::kApiRpcExchange),
                    [arrivals = arrivals](auto&&...) {
                      arrivals->Arrive();
                      return core::RpcReply{};
                    }),
         "serve");
    if (!with_relay) return;
    // No rate limit: the figure is the relay's path, not its throttle. More forward slots than
    // the default: on a loaded machine replies can lag behind long enough to hold all 32, and a
    // signal dropped for capacity would never arrive.
    signal_relay::SignalRelayOptions options;
    options.bucket_size = 1e18;
    options.refill_per_second = 1e18;
    options.max_in_flight = 256;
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
    const auto began = std::chrono::steady_clock::now();
    auto reply = setup.bus->Request(std::string(core::kApiRpcExchange),
                                    std::string(signal_relay::kRelayMethod),
                                    std::string(signal_relay::kModuleName), {}, encoded, 2s);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    if (!reply.ok()) state.SkipWithError("request failed");
  }
}

// Publishes signals one after the other, each timed from its publication until the handler noted
// it, the next as soon as the last has arrived.
void TimeSignalsToArrival(benchmark::State& state, Setup& setup) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  std::uint64_t sent = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    Must(setup.bus->Publish(std::string(core::kSignalEventExchange), "bench.signal",
                            "bench.Ab12Cd34", {}, payload),
         "publish");
    const auto arrived = setup.arrivals->WaitFor(++sent, 10s);
    if (!arrived) {
      state.SkipWithError("a signal did not reach the handler within 10 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*arrived - began).count());
  }
}

void BM_Relay(benchmark::State& state) {
  Setup setup(true);
  TimeSignalsToArrival(state, setup);
}

// The bus's own share of a signal: a publication until a plain subscriber has received it.
void BM_Publish(benchmark::State& state) {
  Setup setup(false);
  auto socket = setup.bus->Subscribe(std::string(core::kSignalEventExchange), {""});
  Must(socket, "subscribe");
  base::Signal stop;
  base::TaskGroup receiver;
  receiver.Go("bench subscriber", [&] {
    bus::saferecv::ReceiveLoop(
        **socket, {&stop},
        {.on_frame =
             [&](const bus::socket::Message&) {
               setup.arrivals->Arrive();
               return bus::saferecv::Next::kReceive;
             },
         .on_error = [](const base::Error&) { return bus::saferecv::Next::kEnd; }});
  });
  TimeSignalsToArrival(state, setup);
  stop.Close();
  receiver.Wait();
}

// A request until its reply is back, a signal until it reaches the handler.
BENCHMARK(BM_Request)->Arg(64)->Arg(4096)->UseManualTime();
BENCHMARK(BM_Relay)->Arg(64)->Arg(4096)->UseManualTime();
BENCHMARK(BM_Publish)->Arg(64)->Arg(4096)->UseManualTime();

// "BM_Relay/64/manual_time" is the case "64" of the implementation "Relay".
std::optional<RunSlot> SlotOf(const std::string& run_name) {
  const auto slash = run_name.find('/');
  if (!run_name.starts_with("BM_") || slash == std::string::npos) return std::nullopt;
  const auto end = run_name.find('/', slash + 1);
  return RunSlot{run_name.substr(slash + 1, end - slash - 1), run_name.substr(3, slash - 3)};
}

}  // namespace
}  // namespace belmoric::bench

int main(int argc, char** argv) {
  // A relayed signal and a request each take a few microseconds, less than what one wake-up of a
  // sleeping processor costs on a shared machine.
  std::vector<char*> args = belmoric::bench::WithRepetitionDefaults(argc, argv, 5);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  belmoric::bench::RatioReporter reporter(belmoric::bench::SlotOf,
                                          {.baseline = "Request", .others = {"Relay", "Publish"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
