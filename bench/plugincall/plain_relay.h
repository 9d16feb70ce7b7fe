#pragma once

#include <cstddef>

#include "internal/base/task_group.h"
#include "internal/base/unique_fd.h"

namespace belmoric::bench {

// Relays a stream socket to a pair of pipe ends, both ways, with one thread per direction that
// blocks in read(2) and writes what it got: no framing, no multiplexing, no poll. It is the least
// that any relay of a plugin's connection through its standard input and output costs, which is
// what the benchmark compares the agent's yamux bridges with.
//
// A direction ends at the end of its input or at a failure: the socket's sending side is shut
// down, or the pipe's writing end closed, so the peer sees the end too.
class PlainRelay {
 public:
  // Takes the descriptors over; widens the pipes as the yamux link widens its own.
  PlainRelay(base::UniqueFd socket, base::UniqueFd pipe_in, base::UniqueFd pipe_out);
  // Shuts the socket down: the output to the pipe ends at once, the input once its writer has
  // closed it (the peer relay's socket direction, or the process at the other end, has ended).
  void Shutdown();
  // Shuts down and joins both threads.
  ~PlainRelay();
  PlainRelay(const PlainRelay&) = delete;
  PlainRelay& operator=(const PlainRelay&) = delete;

 private:
  // Room for a 64 KiB message with its gRPC framing, so that it crosses in one read.
  static constexpr std::size_t kChunk = 256 * 1024;

  base::UniqueFd socket_;
  base::UniqueFd pipe_in_;
  base::UniqueFd pipe_out_;
  base::TaskGroup tasks_;
};

}  // namespace belmoric::bench
