#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

namespace belmoric::testplugin {

// Where the plugin's gRPC channel to the agent runs. Today a connected socket handed to the
// process; a plugin started by the agent gets one stream of the session on its stdio instead.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::shared_ptr<grpc::Channel> Connect() = 0;
};

// A connected stream socket (one end of a socketpair). The channel takes the descriptor over.
// `small_windows` keeps the transport's receive windows at their minimum, so that a plugin that
// stops reading blocks the agent's sends after little data.
std::unique_ptr<Transport> NewFdTransport(int fd, bool small_windows = false);

}  // namespace belmoric::testplugin
