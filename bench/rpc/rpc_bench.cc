// A request routed by the RPC manager to a module handler, and to a plugin over an in-memory RPC
// stream whose plugin answers at once, against a direct call of the same handler, measured in the
// same run, by one caller and by four at once. Every figure is the time of one call as its caller
// waits for it; prints each path as multiples of the direct call with as many callers.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/ratio_reporter.h"
#include "bench/common/repetition_defaults.h"
#include "internal/rpc/fake_message_bus.h"
#include "internal/rpc/rpc_manager.h"
#include "proto/plugin/plugin.pb.h"

namespace belmoric::bench {
namespace {

constexpr char kExchange[] = "actions.v1.core";
constexpr char kPluginExchange[] = "database.v1.kv";
constexpr char kPlugin[] = "database.k3Jx9QaZ";

// The handler every path ends in: echoes the payload with one metadata entry.
core::RpcReply Echo(const std::string&, const std::string&, const std::string&,
                    const core::Metadata&, const std::string& payload) {
  return core::RpcReply{payload, {{"rows", "1"}}, std::nullopt};
}

// The plugin's side of an RPC stream, in memory: each request is answered the moment it is
// written, with the same handler's reply.
class AnsweringStream final : public core::PluginRpcStream {
 public:
  explicit AnsweringStream(rpc::RpcManager* manager) : manager_(manager) {}
  base::Result<> Send(const ::plugin::v1::RpcCall& call) override {
    core::Metadata metadata(call.metadata().begin(), call.metadata().end());
    core::RpcReply answer =
        Echo(call.exchange(), call.method_topic(), "", metadata, call.payload());
    ::plugin::v1::RpcCall reply;
    reply.set_request_id(call.request_id());
    reply.set_call_type(::plugin::v1::RpcCall::PLUGIN_RESPONSE);
    reply.set_payload(std::move(answer.payload));
    reply.mutable_metadata()->insert(answer.metadata.begin(), answer.metadata.end());
    manager_->HandlePluginResponse(kPlugin, std::move(reply));
    return {};
  }

 private:
  rpc::RpcManager* const manager_;  // joins the sender that calls Send before it goes
};

struct Setup {
  Setup() {
    manager = rpc::NewRpcManager(bus);
    if (!manager || !manager->RegisterModuleHandler("module.bench", kExchange, "echo", Echo) ||
        !manager->RegisterPluginHandler(kPlugin, kPluginExchange, "", true)) {
      std::fprintf(stderr, "rpc manager set-up failed\n");
      std::abort();
    }
    handle =
        manager->RegisterPluginStream(kPlugin, std::make_shared<AnsweringStream>(manager.get()));
  }

  std::shared_ptr<rpc::testing::FakeMessageBus> bus =
      std::make_shared<rpc::testing::FakeMessageBus>();
  std::shared_ptr<rpc::RpcManager> manager;
  std::shared_ptr<core::PluginStreamHandle> handle;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

const core::Metadata& RequestMetadata() {
  static const core::Metadata metadata{{"__rpc_method", "echo"}, {"trace_id", "4bf92f3577b34da6"}};
  return metadata;
}

constexpr char kPerCall[] = "ns_per_call";

// Runs the benchmark's calls and records how long one took its caller, in nanoseconds: each
// thread's own time over its own calls, averaged over the threads. With one thread that is the
// library's time per iteration; with several the library's figure would be the wall time over
// the calls of all threads together, a throughput, while this stays the latency of each caller.
template <class Call>
void TimePerCall(benchmark::State& state, Call call) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    call();
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0) {
    state.counters[kPerCall] = benchmark::Counter(
        took.count() / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
  }
}

void BM_Direct(benchmark::State& state) {
  const std::string payload(state.range(0), 'x');
  TimePerCall(state, [&] {
    core::RpcReply reply =
        Echo(kExchange, "echo", "agent-core:scheduler", RequestMetadata(), payload);
    benchmark::DoNotOptimize(reply);
  });
}

// A request to `exchange` through the manager.
void Routed(benchmark::State& state, const char* exchange) {
  rpc::RpcManager& manager = *Shared().manager;
  const std::string payload(state.range(0), 'x');
  TimePerCall(state, [&] {
    core::RpcReply reply = manager.HandleBusRequest(exchange, "echo", "agent-core:scheduler",
                                                    RequestMetadata(), payload);
    if (reply.error) state.SkipWithError(reply.error->Message().c_str());
    benchmark::DoNotOptimize(reply);
  });
}

void BM_Module(benchmark::State& state) {
  Routed(state, kExchange);
}

void BM_Plugin(benchmark::State& state) {
  Routed(state, kPluginExchange);
}

BENCHMARK(BM_Direct)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Module)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Plugin)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_Direct)->Arg(64)->Threads(4);
BENCHMARK(BM_Module)->Arg(64)->Threads(4);
BENCHMARK(BM_Plugin)->Arg(64)->Threads(4);

// "BM_Module/64/threads:4" -> case "64/threads:4", impl "Module".
std::optional<RunSlot> SlotOf(const std::string& run_name) {
  const std::size_t slash = run_name.find('/');
  if (!run_name.starts_with("BM_") || slash == std::string::npos) return std::nullopt;
  return RunSlot{run_name.substr(slash + 1), run_name.substr(3, slash - 3)};
}

}  // namespace
}  // namespace belmoric::bench

int main(int argc, char** argv) {
  // Calls of microseconds and less move with the machine's other work by more than the
  // differences measured: repeated, interleaved runs give every path the same conditions.
  std::vector<char*> args = belmoric::bench::WithRepetitionDefaults(argc, argv, 5);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  belmoric::bench::RatioReporter reporter(belmoric::bench::SlotOf,
                                          {.baseline = "Direct",
                                           .others = {"Module", "Plugin"},
                                           .counter = belmoric::bench::kPerCall,
                                           .unit = "ns"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
