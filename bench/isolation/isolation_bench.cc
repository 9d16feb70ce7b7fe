// The real `belmoric-agent serve` with two test plugins: one opens 2,500 RpcStream, 1,000 Receive
// and 1,000 StreamBridge calls at once and holds them, the other times requests to the agent on
// its RPC stream. Prints the agent's threads (its own apart from gRPC's pools, which the library
// sizes by the machine's processors) and the other plugin's request latency under the flood
// against the same figures idle, measured in the same run, and the ratios (the goal is the
// agent's own threads within 16 of idle and a p99 under 50 ms).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/plugin_runtime/stream_flood.h"

namespace {

using belmoric::tests::plugin_runtime::StreamFlood;

int Fail(const std::string& why) {
  std::fprintf(stderr, "isolation_bench: %s\n", why.c_str());
  return 1;
}

void Row(const char* what, double idle, double flooded) {
  std::printf("%-40s %10.2f %10.2f %8.2fx\n", what, idle, flooded, idle > 0 ? flooded / idle : 0);
}

}  // namespace

int main() {
  StreamFlood::Size size{.requests = 1000};
  if (const char* create = std::getenv("ISOLATION_BENCH_CREATE_CALLS"))
    size.create_calls = std::atoi(create);
  StreamFlood flood(size);
  std::string why;
  if (!flood.Start(why) || !flood.Flood(why)) return Fail(why);
  const auto& idle = flood.idle_latency();
  const auto& flooded = flood.flooded_latency();
  std::printf("%-40s %10s %10s %9s\n", "stream flood of one plugin", "idle", "flooded", "ratio");
  const auto& idle_threads = flood.idle_threads();
  const auto& peak_threads = flood.peak_threads();
  Row("agent threads, its own", static_cast<double>(idle_threads.Own()),
      static_cast<double>(peak_threads.own));
  Row("agent threads, gRPC's pools", static_cast<double>(idle_threads.Total() - idle_threads.Own()),
      static_cast<double>(peak_threads.GrpcSum()));
  Row("other plugin's request p50 (ms)", idle["p50_ms"].get<double>(),
      flooded["p50_ms"].get<double>());
  Row("other plugin's request p99 (ms)", idle["p99_ms"].get<double>(),
      flooded["p99_ms"].get<double>());
  std::printf(
      "(goal: the agent's own threads within +16 of idle (%+ld), p99 under 50 ms; %d of %d "
      "answered)\n",
      peak_threads.own - idle_threads.Own(), flooded["answered"].get<int>(), 1000);
  if (flood.Stop() != 0) return Fail("the agent did not stop cleanly");
  return 0;
}
