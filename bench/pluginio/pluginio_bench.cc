// A unary gRPC call from a plugin to a server built as the agent builds its plugin servers
// (ConfigurePluginServerBuilder) through the plugin's stdio path (two pipes, our yamux session in
// both roles, the socket bridges and the serve loop) against the same call on a raw socketpair
// handed to both gRPC ends, measured in the same run for 64 B, 1 KiB and 64 KiB requests, all in
// this one process. Prints the stdio path as multiples of the raw pair. bench/plugincall measures
// the same call between the real agent and a plugin process.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/ratio_reporter.h"
#include "bench/common/repetition_defaults.h"
#include "internal/base/fd_hand_over.h"
#include "internal/modules/plugin_runtime/session/host_session.h"
#include "internal/modules/plugin_runtime/session/serve_stdio.h"
#include "internal/plugin_host/plugin_server_builder.h"
#include "internal/yamux/bridge/socket_bridges.h"
#include "internal/yamux/session.h"
#include "proto/plugin/plugin.grpc.pb.h"

namespace belmoric::bench {
namespace {

namespace pb = ::plugin::v1;

// The agent's side at its cheapest: every publish is taken and answered at once.
class AcceptingService final : public pb::PluginService::Service {
 public:
  grpc::Status Publish(grpc::ServerContext*, const pb::PublishRequest*,
                       google::protobuf::Empty*) override {
    return grpc::Status::OK;
  }
};

grpc::ChannelArguments PluginChannelArguments() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  return args;
}

void SetNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A server and a plugin's channel to it, over the stdio path or a raw socketpair.
class Connection {
 public:
  explicit Connection(bool through_stdio) {
    grpc::ServerBuilder builder;
    plugin_host::ConfigurePluginServerBuilder(builder);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    if (!server_) std::abort();
    if (through_stdio) {
      int in[2], out[2];
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
      auto agent = plugin_runtime::HostSession::New(in[1], out[0]);
      auto plugin = yamux::Session::Server(in[0], out[1]);
      if (!agent || !plugin) std::abort();
      agent_ = std::move(*agent);
      plugin_ = std::move(*plugin);
      serving_ = std::thread([this] { (void)plugin_runtime::ServeStdio(*agent_, *server_); });
      auto stream = plugin_->Open();
      if (!stream) std::abort();
      auto fd = plugin_bridges_.Attach(*stream);
      if (!fd) std::abort();
      channel_ = grpc::CreateCustomInsecureChannelFromFd("bench", base::HandOverFd(*fd),
                                                         PluginChannelArguments());
    } else {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
      SetNonBlocking(fds[0]);
      SetNonBlocking(fds[1]);
      grpc::AddInsecureChannelFromFd(server_.get(), base::HandOverFd(fds[0]));
      channel_ = grpc::CreateCustomInsecureChannelFromFd("bench", base::HandOverFd(fds[1]),
                                                         PluginChannelArguments());
    }
    stub_ = pb::PluginService::NewStub(channel_);
  }

  ~Connection() {
    stub_.reset();
    channel_.reset();
    if (agent_) (void)agent_->ForceClose();
    if (serving_.joinable()) serving_.join();
    plugin_bridges_.Stop();
    plugin_.reset();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }

  pb::PluginService::Stub& stub() { return *stub_; }

 private:
  AcceptingService service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<plugin_runtime::HostSession> agent_;
  std::unique_ptr<yamux::Session> plugin_;
  yamux::SocketBridges plugin_bridges_;
  std::thread serving_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::PluginService::Stub> stub_;
};

void BM_UnaryRoundTrip(benchmark::State& state, bool through_stdio) {
  Connection connection(through_stdio);
  pb::PublishRequest request;
  request.set_exchange("bench.v1.events");
  request.mutable_message()->set_topic("round-trip");
  request.mutable_message()->set_payload(
      std::string(static_cast<std::size_t>(state.range(0)), 'b'));
  google::protobuf::Empty response;
  for (auto _ : state) {
    grpc::ClientContext context;
    if (!connection.stub().Publish(&context, request, &response).ok()) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_UnaryRoundTrip, raw, false)->Arg(64)->Arg(1024)->Arg(64 * 1024)->UseRealTime();
BENCHMARK_CAPTURE(BM_UnaryRoundTrip, stdio, true)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->UseRealTime();

}  // namespace
}  // namespace belmoric::bench

int main(int argc, char** argv) {
  // One reference to the library for the whole run, so that each benchmark's server does not
  // shut it down and start it again.
  grpc_init();
  // Each call crosses several threads, and each wake-up of a sleeping processor costs as much as
  // the rest of the call on a shared machine.
  std::vector<char*> args = belmoric::bench::WithRepetitionDefaults(argc, argv, 5);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  belmoric::bench::RatioReporter reporter(belmoric::bench::CaseThenImplSlot,
                                          {.baseline = "raw", .others = {"stdio"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  grpc_shutdown();
  return 0;
}
