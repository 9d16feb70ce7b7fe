#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bus/v1/bus_test_support.h"
#include "internal/modules/streams_controller/streams_controller.h"
#include "internal/plugin_host/server.h"
#include "internal/rpc/rpc_manager.h"
#include "tests/grpc/harness.h"
#include "tests/testplugin/stream_steps.h"

namespace belmoric::plugin_host::testing {

struct StreamHarnessOptions {
  PluginGRPCServerOptions service = FastBridges();
  streams_controller::StreamsControllerOptions controller;
  // Beta's service, where it differs from the others'.
  std::optional<PluginGRPCServerOptions> beta_service;
  // Fixed transport windows in place of gRPC's, which grow with the traffic: each plugin reads
  // ahead 64 KiB of what the agent sends it, and the agent this many bytes of what a plugin sends.
  std::optional<int> fixed_windows;

  // Bridges that end within a second or two after their stream is gone.
  static PluginGRPCServerOptions FastBridges();
};

// Two plugin starts on one agent bus with the real streams controller: each has its service
// object on a gRPC server of its own, served over a socketpair, and a registered test plugin on
// the other end. Records of every logger are kept.
class StreamHarness {
 public:
  static constexpr std::string_view kAlphaID = "alpha.Ab3dE6gH";
  static constexpr std::string_view kBetaID = "beta.Zy9xW8vU";
  static constexpr std::string_view kGammaID = "gamma.Qr5sT4uV";

  // One plugin start: the service, its gRPC server and the plugin connected to it.
  struct PluginEnd {
    std::shared_ptr<PluginGRPCServer> service;
    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<testplugin::TestPlugin> plugin;
  };

  explicit StreamHarness(StreamHarnessOptions options = {}, std::size_t plugins = 2);
  ~StreamHarness();
  StreamHarness(const StreamHarness&) = delete;
  StreamHarness& operator=(const StreamHarness&) = delete;

  // The registered plugins: alpha, beta and (when asked for) gamma.
  testplugin::TestPlugin& alpha() { return *ends_[0].plugin; }
  testplugin::TestPlugin& beta() { return *ends_[1].plugin; }
  testplugin::TestPlugin& gamma() { return *ends_[2].plugin; }
  PluginGRPCServer& service(std::size_t index) { return *ends_[index].service; }
  core::MessageBus& bus() { return *bus_; }

  // A stream created by alpha.
  std::string CreateStream();

  std::vector<logging::Record> RecordsOf(std::string_view message) const;
  // The `reason` of every delete request a bridge sent for its stream, in order.
  std::vector<std::string> CleanupReasons(std::string_view plugin_id) const;
  bool WaitForRecord(std::string_view message, std::chrono::milliseconds timeout = 5s) const;
  // True once `count` records with this message were written.
  bool WaitForRecords(std::string_view message, std::size_t count) const;
  // True once `count` stream handles listen for their stream's deletion: a deletion announced
  // before a handle listens reaches it only after its next ping.
  bool WaitForDeletionListeners(std::size_t count) const;
  // Whether the bridge of `plugin_id` has joined `stream_id`: its stream handle is established,
  // listening for the creator, dialed for the other participant.
  bool Joined(std::string_view plugin_id, const std::string& stream_id) const;
  // True once it has. A participant that starts before the creator listens waits in its dial's
  // retry pauses, which only the clock ends: a test joins the creator first.
  bool WaitForJoin(std::string_view plugin_id, const std::string& stream_id) const;

 private:
  PluginEnd Start(std::string_view plugin_id, std::string_view name,
                  const PluginGRPCServerOptions& service_options, std::optional<int> fixed_windows);

  logging::Logger previous_logger_;
  std::shared_ptr<logging::testing::RecordingHandler> records_;
  bus::v1::testing::FakeAgentConfig config_{0};
  std::shared_ptr<core::MessageBus> bus_;
  std::shared_ptr<rpc::RpcManager> rpc_;
  std::shared_ptr<FakeController> runtime_ = std::make_shared<FakeController>();
  std::shared_ptr<streams_controller::StreamsController> controller_;
  std::vector<PluginEnd> ends_;
};

// The bytes of a stream of `size` bytes from `writer`: every byte depends on its position and on
// the writer, so a lost, repeated or reordered chunk shows.
std::string PatternBytes(std::size_t size, char writer);

}  // namespace belmoric::plugin_host::testing
