// The smallest plugin the agent runs: it registers, says it is ready, logs one line and runs until
// the agent ends its session. docs/writing-plugins.md walks through it.
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/fd_hand_over.h"
#include "internal/base/result.h"
#include "internal/yamux/bridge/socket_bridges.h"
#include "internal/yamux/session.h"
#include "proto/plugin/plugin.grpc.pb.h"

namespace {

namespace pb = ::plugin::v1;
using belmoric::base::Error;
using belmoric::base::Fail;
using belmoric::base::Result;

constexpr std::string_view kName = "example";
constexpr std::string_view kVersion = "1.0.0";

// One record for the agent's log: a JSON object on a line of its own on standard error.
void Log(std::string_view level, std::string_view message, nlohmann::json attributes = {}) {
  nlohmann::json line = attributes.is_object() ? std::move(attributes) : nlohmann::json::object();
  line["level"] = level;
  line["msg"] = message;
  std::cerr << line.dump() << std::endl;
}

Error CallFailed(std::string_view method, const grpc::Status& status) {
  return Error(std::string(method) + ": " + status.error_message());
}

// Registers with the password the agent put in the environment; the answer's secret goes with
// every later call.
Result<pb::RegisterResponse> Register(pb::PluginService::Stub& agent) {
  const char* otp = std::getenv("BELMORIC_AGENT_OTP");
  pb::RegisterRequest request;
  request.set_otp(otp ? otp : "");
  request.mutable_manifest()->set_name(std::string(kName));
  request.mutable_manifest()->set_version(std::string(kVersion));
  pb::RegisterResponse response;
  grpc::ClientContext context;
  if (auto status = agent.Register(&context, request, &response); !status.ok()) {
    return Fail(CallFailed("Register", status));
  }
  return response;
}

Result<> NotifyReady(pb::PluginService::Stub& agent, const std::string& secret) {
  grpc::ClientContext context;
  context.AddMetadata("x-plugin-secret", secret);
  pb::NotifyReadyResponse response;
  if (auto status = agent.NotifyReady(&context, pb::NotifyReadyRequest(), &response);
      !status.ok()) {
    return Fail(CallFailed("NotifyReady", status));
  }
  return {};
}

// gRPC reaches the agent over the first stream this side opens on the session, carried through
// a local socket.
Result<std::shared_ptr<grpc::Channel>> ConnectToAgent(belmoric::yamux::Session& session,
                                                      belmoric::yamux::SocketBridges& bridges) {
  auto stream = session.Open();
  if (!stream) return Fail(stream.error());
  auto fd = bridges.Attach(*stream);
  if (!fd) return Fail(fd.error());
  return grpc::CreateCustomInsecureChannelFromFd("belmoric-agent", belmoric::base::HandOverFd(*fd),
                                                 grpc::ChannelArguments());
}

Result<> Run() {
  // The agent writes to our standard input and reads our standard output; this side is the yamux
  // server.
  auto session = belmoric::yamux::Session::Server(STDIN_FILENO, STDOUT_FILENO);
  if (!session) return Fail(session.error());
  belmoric::yamux::SocketBridges bridges;
  auto channel = ConnectToAgent(**session, bridges);
  if (!channel) return Fail(channel.error());
  auto agent = pb::PluginService::NewStub(*channel);

  auto registered = Register(*agent);
  if (!registered) return Fail(registered.error());
  if (auto ready = NotifyReady(*agent, registered->instance_secret()); !ready) {
    return Fail(ready.error());
  }
  Log("info", "example plugin ready", {{"assigned_id", registered->assigned_id()}});

  // A stop closes the session; the agent gives a plugin ten seconds to exit after that.
  (*session)->Done().Wait();
  Log("info", "session ended, exiting");
  return {};
}

}  // namespace

int main() {
  // Once the agent has gone, a write to the session must fail rather than end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (auto ran = Run(); !ran) {
    Log("error", "example plugin failed", {{"error", ran.error().Message()}});
    return 1;
  }
  return 0;
}
