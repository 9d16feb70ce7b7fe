// Data between two plugins through their stream bridges (plugin, agent, pair socket, agent,
// plugin) against one gRPC stream carrying the same bytes straight to its server, measured in the
// same run: throughput of a one-way stream of chunks, and the round trip of one small message.
// Prints the bridge as multiples of the direct stream at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/server_posix.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/quiet_plugin_runtime.h"
#include "bench/common/ratio_reporter.h"
#include "bench/common/repetition_defaults.h"
#include "internal/base/fd_hand_over.h"
#include "internal/bus/v1/bus_test_support.h"
#include "internal/modules/streams_controller/streams_controller.h"
#include "internal/plugin_host/plugin_server_builder.h"
#include "internal/plugin_host/server.h"
#include "internal/rpc/rpc_manager.h"
#include "tests/testplugin/stream_steps.h"
#include "tests/testplugin/transport.h"

namespace belmoric::bench {
namespace {

namespace pb = ::plugin::v1;
using namespace std::chrono_literals;
using testplugin::BridgeStream;
using testplugin::TestPlugin;

constexpr auto kWait = 30s;

// A connected pair of non-blocking stream sockets: the server's end and the client's.
std::pair<int, int> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  for (int fd : fds)
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return {fds[0], fds[1]};
}

std::unique_ptr<TestPlugin> ConnectTo(grpc::Server& server) {
  auto [server_end, client_end] = SocketPair();
  grpc::AddInsecureChannelFromFd(&server, base::HandOverFd(server_end));
  return std::make_unique<TestPlugin>(testplugin::NewFdTransport(client_end)->Connect());
}

// The far end of the direct stream: a StreamBridge server that echoes every message, or, for a
// call whose stream id is "sink", takes everything in and answers only messages with
// end_of_send.
class DirectService final
    : public pb::PluginService::WithCallbackMethod_StreamBridge<pb::PluginService::Service> {
 public:
  grpc::ServerBidiReactor<pb::StreamData, pb::StreamData>* StreamBridge(
      grpc::CallbackServerContext* context) override {
    auto id = context->client_metadata().find("x-plugin-stream-id");
    return new Reactor(id != context->client_metadata().end() && id->second == "sink");
  }

 private:
  class Reactor final : public grpc::ServerBidiReactor<pb::StreamData, pb::StreamData> {
   public:
    explicit Reactor(bool sink) : sink_(sink) { StartRead(&in_); }
    void OnReadDone(bool ok) override {
      if (!ok) return Finish(grpc::Status::OK);
      if (sink_ && !in_.end_of_send()) return StartRead(&in_);
      out_ = in_;
      StartWrite(&out_);
    }
    void OnWriteDone(bool ok) override {
      if (!ok) return Finish(grpc::Status::OK);
      StartRead(&in_);
    }
    void OnDone() override { delete this; }

   private:
    const bool sink_;
    pb::StreamData in_;
    pb::StreamData out_;
  };
};

// A plugin's end of a data stream that answers every message with the same bytes from the
// call's own read completion, as DirectService's reactor does at the far end of the direct
// stream: both round trips then end in the same kind of echo, and differ only in the path
// between the two ends.
class EchoingStream final : public grpc::ClientBidiReactor<pb::StreamData, pb::StreamData> {
 public:
  EchoingStream(TestPlugin& plugin, const std::string& stream_id) {
    plugin.credentials().ApplyTo(context_);
    context_.AddMetadata("x-plugin-stream-id", stream_id);
    plugin.stub().async()->StreamBridge(&context_, this);
    StartRead(&in_);
    StartCall();
  }
  ~EchoingStream() override {
    context_.TryCancel();
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [this] { return done_; });
  }
  EchoingStream(const EchoingStream&) = delete;
  EchoingStream& operator=(const EchoingStream&) = delete;

  void OnReadDone(bool ok) override {
    if (!ok) return;
    out_ = in_;
    StartWrite(&out_);
  }
  void OnWriteDone(bool ok) override {
    if (ok) StartRead(&in_);
  }
  void OnDone(const grpc::Status&) override {
    std::lock_guard lock(mu_);
    done_ = true;
    done_cv_.notify_all();
  }

 private:
  grpc::ClientContext context_;
  pb::StreamData in_;
  pb::StreamData out_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

// Two registered plugins with a stream between them, and a plugin-like client of the direct
// server.
struct Setup {
  Setup() {
    static const bool kLibraryKept = (grpc_init(), true);
    (void)kLibraryKept;
    auto made = bus::v1::NewBus(&config);
    if (!made) std::abort();
    bus = std::shared_ptr<core::MessageBus>(std::move(*made));
    rpc = rpc::NewRpcManager(bus, &config, {10s, 10s});
    controller = std::make_shared<streams_controller::StreamsController>();
    if (!rpc ||
        !controller->Start(base::Context::Background(),
                           std::string(streams_controller::kModuleName), bus, nullptr, nullptr)) {
      std::fprintf(stderr, "agent set-up failed\n");
      std::abort();
    }
    alpha = StartPlugin("alpha.Ab3dE6gH", "alpha");
    beta = StartPlugin("beta.Zy9xW8vU", "beta");

    pb::CreateStreamResponse created;
    if (!testplugin::CreateStream(*alpha.plugin, {}, &created).ok()) std::abort();
    alpha_stream = std::make_unique<BridgeStream>(*alpha.plugin, created.stream_id());
    beta_stream = std::make_unique<BridgeStream>(*beta.plugin, created.stream_id());
    pb::CreateStreamResponse echoed;
    if (!testplugin::CreateStream(*alpha.plugin, {}, &echoed).ok()) std::abort();
    alpha_echoed = std::make_unique<BridgeStream>(*alpha.plugin, echoed.stream_id());
    beta_echo = std::make_unique<EchoingStream>(*beta.plugin, echoed.stream_id());

    grpc::ServerBuilder builder;
    plugin_host::ConfigurePluginServerBuilder(builder);
    builder.RegisterService(&direct_service);
    direct_server = builder.BuildAndStart();
    direct_client = ConnectTo(*direct_server);
  }

  // Everything ends before the process does: the services' tasks and the handles' pingers must
  // not outlive what they use.
  ~Setup() {
    alpha_stream.reset();
    beta_stream.reset();
    alpha_echoed.reset();
    beta_echo.reset();
    direct_client.reset();
    const auto deadline = std::chrono::system_clock::now() + 5s;
    direct_server->Shutdown(deadline);
    direct_server->Wait();
    for (PluginEnd* end : {&alpha, &beta}) {
      end->service->Stop();
      end->server->Shutdown(deadline);
      end->server->Wait();
      end->plugin.reset();
      end->server.reset();
      end->service.reset();
    }
    (void)controller->Stop();
    rpc.reset();
    (void)bus->Close();
  }

  struct PluginEnd {
    std::shared_ptr<plugin_host::PluginGRPCServer> service;
    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<TestPlugin> plugin;
  };

  PluginEnd StartPlugin(const std::string& id, const std::string& name) {
    PluginEnd end;
    auto service = plugin_host::NewPluginGRPCServer(
        id, "otp", bus, rpc, 0, runtime, std::make_shared<plugin_host::RegistrationResultQueue>(),
        std::make_shared<base::Signal>());
    if (!service) std::abort();
    end.service = *service;
    grpc::ServerBuilder builder;
    plugin_host::ConfigurePluginServerBuilder(builder);
    builder.RegisterService(end.service.get());
    end.server = builder.BuildAndStart();
    end.plugin = ConnectTo(*end.server);
    if (!end.plugin->Register("otp", testplugin::Manifest(name)).ok()) std::abort();
    return end;
  }

  bus::v1::testing::FakeAgentConfig config{0};
  std::shared_ptr<core::MessageBus> bus;
  std::shared_ptr<rpc::RpcManager> rpc;
  std::shared_ptr<QuietPluginRuntime> runtime = std::make_shared<QuietPluginRuntime>();
  std::shared_ptr<streams_controller::StreamsController> controller;
  PluginEnd alpha;
  PluginEnd beta;
  std::unique_ptr<BridgeStream> alpha_stream;
  std::unique_ptr<BridgeStream> beta_stream;
  // A second stream, on which beta answers every message.
  std::unique_ptr<BridgeStream> alpha_echoed;
  std::unique_ptr<EchoingStream> beta_echo;
  DirectService direct_service;
  std::unique_ptr<grpc::Server> direct_server;
  std::unique_ptr<TestPlugin> direct_client;
};

// Built on first use and kept for every benchmark: setting up is not what is measured.
std::unique_ptr<Setup>& SharedSlot() {
  static std::unique_ptr<Setup> setup;
  return setup;
}

Setup& Shared() {
  if (!SharedSlot()) SharedSlot() = std::make_unique<Setup>();
  return *SharedSlot();
}

constexpr std::size_t kChunksPerIteration = 64;
constexpr char kMarker[] = "end-of-batch";

// Counts the batch markers that reach a stream, on a thread of its own, discarding the rest.
class MarkerCounter {
 public:
  explicit MarkerCounter(BridgeStream& stream)
      : reader_([this, &stream] {
          while (!stop_) {
            auto data = stream.Next(50ms);
            if (!data || data->payload() != kMarker) continue;
            std::lock_guard lock(mu_);
            ++seen_;
            changed_.notify_all();
          }
        }) {}
  ~MarkerCounter() {
    stop_ = true;
    reader_.join();
  }

  bool WaitFor(std::int64_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return seen_ >= count; });
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  std::int64_t seen_ = 0;
  std::thread reader_;
};

bool WriteBatch(BridgeStream& stream, const std::string& chunk) {
  for (std::size_t i = 0; i < kChunksPerIteration; ++i) {
    if (!stream.Write(chunk)) return false;
  }
  return true;
}

// Each batch ends with an end_of_send message, which the sink answers.
void BM_DirectThroughput(benchmark::State& state) {
  BridgeStream stream(*Shared().direct_client, "sink");
  const std::string chunk(state.range(0), 'x');
  for (auto _ : state) {
    if (!WriteBatch(stream, chunk) || !stream.Write("", /*end_of_send=*/true) ||
        !stream.Next(kWait)) {
      state.SkipWithError("direct stream failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kChunksPerIteration * state.range(0));
}

// Each batch ends with a marker message, which beta's reader counts.
void BM_BridgeThroughput(benchmark::State& state) {
  Setup& s = Shared();
  MarkerCounter markers(*s.beta_stream);
  const std::string chunk(state.range(0), 'x');
  std::int64_t batches = 0;
  for (auto _ : state) {
    if (!WriteBatch(*s.alpha_stream, chunk) || !s.alpha_stream->Write(kMarker) ||
        !markers.WaitFor(++batches)) {
      state.SkipWithError("bridge stream failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kChunksPerIteration * state.range(0));
}

// Voluntary context switches of the whole process so far: every thread that went to sleep and
// was woken again. Less sensitive to the machine's other load than the times are.
std::int64_t ContextSwitches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Reports the switches per round trip since `before`.
void CountSwitches(benchmark::State& state, std::int64_t before) {
  state.counters["switches"] = benchmark::Counter(static_cast<double>(ContextSwitches() - before),
                                                  benchmark::Counter::kAvgIterations);
}

// Sends `message` and takes the next message that arrives, which must be the same bytes.
bool EchoedBack(BridgeStream& stream, const std::string& message) {
  if (!stream.Write(message)) return false;
  auto reply = stream.Next(kWait);
  return reply && reply->payload() == message;
}

void BM_DirectRoundTrip(benchmark::State& state) {
  BridgeStream stream(*Shared().direct_client, std::nullopt);
  const std::string message(state.range(0), 'x');
  const std::int64_t switches = ContextSwitches();
  for (auto _ : state) {
    if (!EchoedBack(stream, message)) state.SkipWithError("direct echo failed");
  }
  CountSwitches(state, switches);
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  BridgeStream& stream = *Shared().alpha_echoed;
  const std::string message(state.range(0), 'x');
  const std::int64_t switches = ContextSwitches();
  for (auto _ : state) {
    if (!EchoedBack(stream, message)) state.SkipWithError("bridge echo failed");
  }
  CountSwitches(state, switches);
}

BENCHMARK(BM_DirectThroughput)->Arg(1024)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_BridgeThroughput)->Arg(1024)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_DirectRoundTrip)->Arg(64)->UseRealTime();
BENCHMARK(BM_BridgeRoundTrip)->Arg(64)->UseRealTime();

// "BM_BridgeThroughput/1024/real_time" -> case "Throughput/1024", impl "Bridge".
std::optional<RunSlot> SlotOf(const std::string& run_name) {
  std::vector<std::string> parts = NameParts(run_name);
  if (parts.size() < 2) return std::nullopt;
  for (const char* impl : {"Bridge", "Direct"}) {
    const std::string prefix = std::string("BM_") + impl;
    if (parts[0].starts_with(prefix))
      return RunSlot{parts[0].substr(prefix.size()) + "/" + parts[1], impl};
  }
  return std::nullopt;
}

}  // namespace
}  // namespace belmoric::bench

int main(int argc, char** argv) {
  // Round trips cross several threads, and each wake-up of a sleeping processor costs as much as
  // the rest of the trip on a shared machine.
  std::vector<char*> args = belmoric::bench::WithRepetitionDefaults(argc, argv, 5);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  belmoric::bench::RatioReporter reporter(belmoric::bench::SlotOf,
                                          {.baseline = "Direct", .others = {"Bridge"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  belmoric::bench::SharedSlot().reset();
  benchmark::Shutdown();
  return 0;
}
