#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/bus/socket/socket.h"
#include "internal/bus/v1/bus_test_support.h"
#include "internal/bus/v1/envelope/envelope.h"
#include "internal/core/plugin_controller_interface.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/plugin_host/server.h"
#include "internal/rpc/fake_message_bus.h"
#include "internal/rpc/rpc_manager.h"
#include "proto/plugin/plugin.pb.h"
#include "tests/testplugin/test_plugin.h"

namespace belmoric::plugin_host::testing {

using namespace std::chrono_literals;
namespace pb = ::plugin::v1;

// The plugin runtime as the service sees it: records every call, admits streams unless told
// otherwise, can hold admissions back, and can refuse restart-policy updates.
class FakeController final : public core::PluginControllerInterface {
 public:
  struct Call {
    std::string op;
    std::string plugin_id;
    std::vector<std::string> args;
  };

  std::shared_ptr<core::PluginStreamHandle> AdmitPluginRPCStream(
      const std::string& plugin_id, const PluginStreamFactory& factory) override;
  void NotifyPluginDraining(const std::string& plugin_id, const std::string& reason) override;
  void NotifyPluginOversizedMessage(const std::string& plugin_id, std::int64_t observed_bytes,
                                    std::int64_t limit_bytes) override;
  void NotifyPluginRpcStreamClosed(const std::string& plugin_id) override;
  void NotifyPluginWorkloadState(const std::string& plugin_id, bool busy,
                                 const std::string& workload_class,
                                 const std::string& detail) override;
  base::Result<> UpdateRestartPolicyFromManifest(const std::string& plugin_id,
                                                 const pb::RestartPolicy* policy) override;

  void RefuseAdmission() {
    Set([this] { admit_ = false; });
  }
  // Admissions, each recorded as "admitting" first, wait until released.
  void HoldAdmissions() {
    Set([this] { hold_ = true; });
  }
  void ReleaseAdmissions() {
    Set([this] { hold_ = false; });
  }
  void FailPolicyUpdates(std::string text) {
    Set([&] { policy_error_ = std::move(text); });
  }

  std::vector<Call> Calls(std::string_view op) const;
  // The calls of `op`, once there are at least `count` of them (fewer on time-out).
  std::vector<Call> WaitFor(std::string_view op, std::size_t count,
                            std::chrono::milliseconds timeout = 5s) const;

 private:
  void Record(Call call);
  template <class F>
  void Set(F&& f) {
    base::MutexLock lock(mu_);
    f();
    changed_.NotifyAll();
  }

  mutable base::Mutex mu_;
  mutable base::CondVar changed_;
  std::vector<Call> calls_;
  bool admit_ = true;
  bool hold_ = false;
  std::optional<std::string> policy_error_;
};

// Receives from a socket of the agent's bus, waiting at most a given stretch of real time: what
// it waits for is sent by the code under test in real time, also when the test runs on a
// simulated clock, which would otherwise never end a wait for a frame that does not come. A
// receive given up on stays armed for the next call, so no frame is lost between calls.
class RealTimeReceiver {
 public:
  explicit RealTimeReceiver(bus::socket::SocketPtr socket) : socket_(std::move(socket)) {}
  // What the socket's next receive returned; empty when it returned nothing within `timeout`, or
  // when there is no socket or it takes no asynchronous receive.
  std::optional<base::Result<bus::socket::Message>> Next(std::chrono::milliseconds timeout);

 private:
  struct PendingReceive {
    base::Mutex mu;
    base::CondVar done;
    std::optional<base::Result<bus::socket::Message>> result;
  };

  bus::socket::SocketPtr socket_;
  std::shared_ptr<PendingReceive> pending_;
};

// A subscriber of the agent's bus, for what the service publishes.
class BusProbe {
 public:
  struct Frame {
    std::string topic;
    bus::v1::Envelope envelope;
  };

  BusProbe(core::MessageBus& bus, const std::string& exchange,
           const std::vector<std::string>& prefixes);
  ~BusProbe();
  // The next frame, waiting at most `timeout` of real time (see RealTimeReceiver).
  std::optional<Frame> Next(std::chrono::milliseconds timeout = 5s);

 private:
  bus::socket::SocketPtr socket_;
  RealTimeReceiver receiver_;
};

// The real bus, except that subscriptions to `kRawExchange` come from a publisher of the test's
// own, which sends raw frames (malformed ones included). Every subscriber socket handed out is
// kept, so a test can see whether its owner closed it.
class RawFrameBus final : public rpc::testing::ForwardingBus {
 public:
  static constexpr std::string_view kRawExchange = "raw.v1.frames";
  // Subscriptions to this exchange get a socket whose every receive throws.
  static constexpr std::string_view kFaultyExchange = "faulty.v1.frames";

  explicit RawFrameBus(std::shared_ptr<core::MessageBus> inner);
  ~RawFrameBus() override;

  base::Result<bus::socket::SocketPtr> Subscribe(const std::string& exchange,
                                                 const std::vector<std::string>& prefixes) override;

  base::Result<> SendRaw(std::string frame);
  std::vector<bus::socket::SocketPtr> HandedOut() const;

 private:
  bus::socket::SocketPtr publisher_;
  mutable base::Mutex mu_;
  std::vector<bus::socket::SocketPtr> handed_out_;
};

struct HarnessOptions {
  PluginGRPCServerOptions service;
  std::int64_t heartbeat_interval_sec = 0;
  rpc::RpcManagerOptions rpc{std::chrono::seconds(10), std::chrono::seconds(10)};
  // The plugin's transport windows stay small, so that a plugin that stops reading soon blocks
  // the agent's sends.
  bool small_windows = false;
};

// One plugin start end to end: the real bus and RPC manager, the service on a real gRPC server
// served on one end of a socketpair, and the test plugin as the client on the other end.
// Records of every logger are kept.
class Harness {
 public:
  static constexpr std::string_view kPluginID = "demo.Ab3dE6gH";
  static constexpr std::string_view kOTP = "otpOTPotpOTPotpOTPotpOTPotpOTP12";

  explicit Harness(HarnessOptions options = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Registers the test plugin with the right password and a manifest named "demo".
  void RegisterPlugin();

  testplugin::TestPlugin& plugin() { return *plugin_; }
  // A second plugin connection to the same service, as a plugin that reconnects would open.
  std::unique_ptr<testplugin::TestPlugin> Connect();

  grpc::Server& server() { return *server_; }
  core::MessageBus& bus() { return *bus_; }
  RawFrameBus& raw_bus() { return *raw_bus_; }
  rpc::RpcManager& rpc() { return *rpc_; }
  FakeController& controller() { return *controller_; }
  PluginGRPCServer& service() { return *service_; }
  RegistrationResultQueue& results() { return *results_; }
  base::Signal& done() { return *done_; }

  std::vector<logging::Record> RecordsOf(std::string_view message) const;
  // True once a record with this message was written.
  bool WaitForRecord(std::string_view message, std::chrono::milliseconds timeout = 5s) const;
  static std::string Attr(const logging::Record& record, std::string_view key);

 private:
  logging::Logger previous_logger_;
  std::shared_ptr<logging::testing::RecordingHandler> records_;
  bus::v1::testing::FakeAgentConfig config_{0};
  std::shared_ptr<core::MessageBus> real_bus_;
  std::shared_ptr<RawFrameBus> raw_bus_;
  std::shared_ptr<rpc::testing::ServeTrackingBus> bus_;
  std::shared_ptr<rpc::RpcManager> rpc_;
  std::shared_ptr<FakeController> controller_ = std::make_shared<FakeController>();
  std::shared_ptr<RegistrationResultQueue> results_ = std::make_shared<RegistrationResultQueue>();
  std::shared_ptr<base::Signal> done_ = std::make_shared<base::Signal>();
  std::shared_ptr<PluginGRPCServer> service_;
  std::unique_ptr<grpc::Server> server_;
  bool small_windows_;
  std::unique_ptr<testplugin::TestPlugin> plugin_;
};

// The harness plugin's id, for the requests and comparisons that take a string.
inline const std::string kPluginID(Harness::kPluginID);

}  // namespace belmoric::plugin_host::testing
