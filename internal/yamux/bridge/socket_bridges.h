#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/yamux/stream.h"

namespace belmoric::yamux {

// Carries yamux streams over local sockets, for libraries that only speak to a descriptor (gRPC
// in both roles). Each attached stream gets a socketpair: one end goes to the caller, the other is
// pumped to and from the stream by two tasks of this object.
//
// Bytes move in both directions with back-pressure: a pump holds at most one read of the other
// side while the receiver is full, so nothing is buffered without bound. The end of one side's
// sending becomes the end of the other's (FIN <-> shutdown(SHUT_WR)); a reset stream or a session
// that ended shuts the socket down, and a socket whose owner closed it closes the stream. The pumps
// block on the stream and on poll(2) of the socket with an eventfd for stop, never on a timer.
class SocketBridges {
 public:
  SocketBridges() = default;
  // Stops.
  ~SocketBridges();
  SocketBridges(const SocketBridges&) = delete;
  SocketBridges& operator=(const SocketBridges&) = delete;

  // The caller's end of a new bridge for `stream`: a connected, non-blocking, close-on-exec
  // stream socket that the caller owns from now on. When no bridge can be made the stream is reset
  // and the error returned. Fails once Stop has begun.
  base::Result<int> Attach(std::shared_ptr<Stream> stream);

  // Resets every bridged stream, shuts its socket down and joins the pumps; the caller's ends stay
  // open until their owners close them.
  void Stop();

  // Bridges whose pumps have not both ended yet.
  std::size_t Active() const;

 private:
  struct Pump;

  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<Pump>> pumps_;
  base::TaskGroup tasks_;
};

}  // namespace belmoric::yamux
