#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "proto/plugin/plugin.grpc.pb.h"

namespace belmoric::testplugin {

namespace pb = ::plugin::v1;
using Millis = std::chrono::milliseconds;

// The call metadata a plugin sends after registering: the instance secret, once or (to test the
// agent) several values or none.
struct Credentials {
  std::vector<std::string> secrets;
  void ApplyTo(grpc::ClientContext& context) const;
};

// The plugin's Receive stream: everything its subscriptions catch arrives here. Reading can be
// paused to play a plugin that stops draining.
class ReceiveStream {
 public:
  ReceiveStream(pb::PluginService::Stub& stub, const Credentials& credentials);
  ~ReceiveStream();
  ReceiveStream(const ReceiveStream&) = delete;
  ReceiveStream& operator=(const ReceiveStream&) = delete;

  // The next message; empty on time-out, and at once when the stream has ended with none left.
  std::optional<pb::BusMessage> Next(Millis timeout);
  // A read already asked for when reading is paused still takes the next message, however large.
  void PauseReading(bool paused);
  // True once a read is in flight (false on time-out).
  bool WaitReadInFlight(Millis timeout);
  // True once reading is paused and no read is in flight (false on time-out): from then on what
  // the agent sends stays within the transport's windows until reading resumes.
  bool WaitReadingStopped(Millis timeout);
  // The status the stream ended with; empty while it is open.
  std::optional<grpc::Status> WaitEnd(Millis timeout);
  // Cancels the call from the plugin's side.
  void Cancel();
  // How many messages the stream has delivered so far, taken or not.
  std::size_t Received();

 private:
  void ReadLoop();

  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<pb::BusMessage>> reader_;
  base::Mutex mu_;
  base::CondVar changed_;
  std::deque<pb::BusMessage> messages_ BELMORIC_GUARDED_BY(mu_);
  std::size_t received_ BELMORIC_GUARDED_BY(mu_) = 0;
  bool paused_ BELMORIC_GUARDED_BY(mu_) = false;
  bool read_in_flight_ BELMORIC_GUARDED_BY(mu_) = false;
  std::optional<grpc::Status> end_ BELMORIC_GUARDED_BY(mu_);
  std::thread reader_thread_;
};

// What the plugin does with an AGENT_REQUEST: the PLUGIN_RESPONSE to send, or nothing.
using AgentRequestHandler = std::function<std::optional<pb::RpcCall>(const pb::RpcCall& request)>;

// The plugin's RPC stream: its own requests to the agent and its answers to the agent's.
class RpcStream {
 public:
  RpcStream(pb::PluginService::Stub& stub, const Credentials& credentials);
  ~RpcStream();
  RpcStream(const RpcStream&) = delete;
  RpcStream& operator=(const RpcStream&) = delete;

  // Each AGENT_REQUEST is answered on a thread of its own, so that a slow answer holds up no
  // other.
  void ServeAgentRequests(AgentRequestHandler handler);

  // Sends one message as it is; false once the stream is broken.
  bool Write(const pb::RpcCall& call);
  // A PLUGIN_REQUEST with a fresh request id ("plugin-1", "plugin-2", ...); returns the id.
  std::string SendRequest(const std::string& exchange, const std::string& method,
                          const std::string& payload = {},
                          const std::map<std::string, std::string>& metadata = {});
  // The AGENT_RESPONSE for `request_id`.
  std::optional<pb::RpcCall> WaitResponse(const std::string& request_id, Millis timeout);
  // Responses in the order they arrived.
  std::vector<pb::RpcCall> Responses();
  // Waits until at least `count` responses have arrived; the number there is then.
  std::size_t WaitResponseCount(std::size_t count, Millis timeout);
  // AGENT_REQUESTs in the order they arrived, at least `count` of them.
  std::vector<pb::RpcCall> WaitAgentRequests(std::size_t count, Millis timeout);

  void PauseReading(bool paused);
  // Ends the plugin's side of the stream (the agent sees the end of the stream).
  void CloseSend();
  void Cancel();
  std::optional<grpc::Status> WaitEnd(Millis timeout);

 private:
  void ReadLoop();

  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::RpcCall, pb::RpcCall>> stream_;
  base::Mutex write_mu_;
  bool writes_closed_ BELMORIC_GUARDED_BY(write_mu_) = false;
  base::Mutex mu_;
  base::CondVar changed_;
  std::vector<pb::RpcCall> responses_ BELMORIC_GUARDED_BY(mu_);
  std::vector<pb::RpcCall> agent_requests_ BELMORIC_GUARDED_BY(mu_);
  AgentRequestHandler handler_ BELMORIC_GUARDED_BY(mu_);
  std::uint64_t next_request_ BELMORIC_GUARDED_BY(mu_) = 0;
  bool paused_ BELMORIC_GUARDED_BY(mu_) = false;
  std::optional<grpc::Status> end_ BELMORIC_GUARDED_BY(mu_);
  std::vector<std::thread> answering_ BELMORIC_GUARDED_BY(mu_);
  std::thread reader_thread_;
};

// A plugin speaking "plugin.v1.PluginService" from the plugin's side, step by step, including
// the ways a plugin can misbehave: wrong or missing secrets, oversized messages, streams it
// stops reading.
class TestPlugin {
 public:
  explicit TestPlugin(std::shared_ptr<grpc::Channel> channel);

  // Register with the one-time password; on success later calls present the issued secret.
  grpc::Status Register(const std::string& otp, const std::optional<pb::PluginManifest>& manifest,
                        pb::RegisterResponse* response = nullptr);
  const std::string& assigned_id() const { return assigned_id_; }
  const std::string& secret() const { return secret_; }
  // Replaces what later calls present as "x-plugin-secret" (none, a wrong one, several).
  void PresentSecrets(std::vector<std::string> secrets) {
    credentials_.secrets = std::move(secrets);
  }

  grpc::Status Publish(const pb::PublishRequest& request);
  grpc::Status Publish(const std::string& exchange, const std::string& topic,
                       const std::string& payload = {},
                       const std::map<std::string, std::string>& metadata = {});
  grpc::Status Subscribe(const std::string& exchange, const std::string& topic,
                         pb::SubscribeResponse* response = nullptr);
  grpc::Status Unsubscribe(const std::string& exchange, const std::string& topic,
                           pb::UnsubscribeResponse* response = nullptr);
  grpc::Status RegisterRpcHandler(const std::string& exchange, const std::string& method,
                                  bool wildcard,
                                  pb::RegisterRpcHandlerResponse* response = nullptr);
  grpc::Status NotifyReady();
  grpc::Status NotifyStartFailed(const std::string& message);
  grpc::Status BeginDrain(const std::string& reason);
  grpc::Status ReportWorkloadState(int state, const std::string& workload_class,
                                   const std::string& detail);

  std::unique_ptr<ReceiveStream> OpenReceive();
  std::unique_ptr<RpcStream> OpenRpcStream();

  // For calls built elsewhere (stream_steps.h): the stub and what each call presents.
  pb::PluginService::Stub& stub() { return *stub_; }
  const Credentials& credentials() const { return credentials_; }

 private:
  template <class Request, class Response, class Method>
  grpc::Status Call(Method method, const Request& request, Response* response);

  std::unique_ptr<pb::PluginService::Stub> stub_;
  Credentials credentials_;
  std::string assigned_id_;
  std::string secret_;
};

// A manifest with a name and version.
pb::PluginManifest Manifest(const std::string& name, const std::string& version = "1.0.0");

}  // namespace belmoric::testplugin
