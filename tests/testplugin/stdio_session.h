#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstddef>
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

  // How full the input pipe that nobody reads is.
  struct InputFill {
    // Where the real standard input is held while reading is stopped.
    int fd = -1;
    std::size_t queued = 0;
    std::size_t capacity = 0;
  };

  // After StopReading: pings the agent, whose answers go to the input nobody reads, until a round
  // of pings that the agent has taken adds nothing to that input. From then on the agent's writer
  // waits on the full pipe, for as long as its write time-out lets it. Fails when the input has
  // not filled within `limit`.
  base::Result<InputFill> FloodPings(std::chrono::milliseconds limit);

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
