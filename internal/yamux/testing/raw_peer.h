#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/yamux/frame.h"

namespace belmoric::yamux::testing {

// A frame as it came off the wire.
struct Frame {
  Header header;
  std::vector<std::uint8_t> payload;
};

// The far end of a socketpair, speaking yamux byte by byte: the test builds every frame itself, so
// that the session under test meets exactly what another implementation would send.
class RawPeer {
 public:
  RawPeer();
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // The session's end of the pair; whoever takes it owns it.
  int TakeSessionFd() { return std::exchange(session_fd_, -1); }
  // Shrinks the socket buffers so that a session blocks on writes after a few KiB.
  void ShrinkBuffers();

  void SendBytes(std::span<const std::uint8_t> bytes);
  void Send(const Header& header, std::span<const std::uint8_t> payload = {});
  void Send(const Header& header, const std::string& payload);
  // Ends the session's input.
  void CloseWrite();

  // The next frame (with its payload when it is Data), or none when the session's output ended or
  // nothing came within `limit` of real time.
  std::optional<Frame> Receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the session's output ends (after any frames still on the way, which are dropped).
  bool ReceivesEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  bool ReadFull(std::uint8_t* out, std::size_t size, std::chrono::milliseconds limit);

  int session_fd_ = -1;
  int fd_ = -1;
};

}  // namespace belmoric::yamux::testing
