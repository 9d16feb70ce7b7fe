#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "internal/yamux/frame.h"

namespace belmoric::yamux {

// The client opens odd stream ids, the server even ones.
enum class Role { kClient, kServer };

// Settings of a session; the defaults are those of the agent's plugin stdio sessions.
struct Options {
  // Streams opened by the peer and not yet accepted; one more is refused with RST.
  std::size_t accept_backlog = 256;
  bool keep_alive = true;
  std::chrono::nanoseconds keep_alive_interval = std::chrono::seconds(30);
  // Bounds every frame write, and the wait for the answer to a keep-alive ping.
  std::chrono::nanoseconds connection_write_timeout = std::chrono::seconds(10);
  // At least kInitialWindow; more is announced to the peer when a stream opens.
  std::uint32_t max_stream_window = kInitialWindow;
  std::chrono::nanoseconds stream_open_timeout = std::chrono::seconds(75);
  std::chrono::nanoseconds stream_close_timeout = std::chrono::seconds(300);
};

}  // namespace belmoric::yamux
