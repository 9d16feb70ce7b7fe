#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <vector>

#include "internal/base/result.h"
#include "internal/yamux/bridge/socket_bridges.h"
#include "internal/yamux/session.h"
#include "tests/testplugin/transport.h"

namespace belmoric::testplugin {

// The plugin's end of the agent's stdio session, the way a plugin started by the agent talks:
// our yamux server on fd 0 (what the agent writes) and fd 1 (what the agent reads). The gRPC
// channel runs on the first stream the plugin opens, carried over a local socket.
class StdioSession final : public Transport {
 public:
  static base::Result<std::unique_ptr<StdioSession>> Start();
  ~StdioSession() override;

  std::shared_ptr<grpc::Channel> Connect() override;

  // Opens `count` more streams, used for nothing; the 1-based positions among them of those the
  // agent refused (reset) within `wait` of real time.
  std::vector<int> OpenStreams(int count, std::chrono::milliseconds wait);

  // Stops reading what the agent writes while keeping standard input open, as a plugin that hangs
  // would: the agent's writes fill the pipe and then wait.
  base::Result<> StopReading();

  // Waits until the session ends: the agent closed it or our input ended.
  void WaitEnd() const;

 private:
  explicit StdioSession(std::unique_ptr<yamux::Session> session) : session_(std::move(session)) {}

  std::unique_ptr<yamux::Session> session_;
  yamux::SocketBridges bridges_;
  std::vector<std::shared_ptr<yamux::Stream>> idle_streams_;
  // While reading is stopped: the real standard input, and the writing end of the pipe that took
  // its place (kept, so that the stand-in never reports an end).
  int held_stdin_ = -1;
  int stand_in_writer_ = -1;
};

}  // namespace belmoric::testplugin
