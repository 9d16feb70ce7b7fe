#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/yamux/stream.h"

namespace belmoric::yamux {

class SocketBridge;

// Carries yamux streams over local sockets, for libraries that only speak to a descriptor (gRPC
// in both roles). Each attached stream gets a socketpair: one end goes to the caller, the other is
// served by this object's one thread, which moves the bytes of all its streams on epoll(7) events
// of their sockets and on the streams' watchers, so that the threads do not grow with the
// streams. The session's reader hands arriving data straight to a socket that has room.
//
// Bytes move in both directions with back-pressure: a bridge holds at most one read of the other
// side while the receiver is full, so nothing is buffered without bound. The end of one side's
// sending becomes the end of the other's (FIN <-> shutdown(SHUT_WR)); a reset stream or a session
// that ended shuts the socket down, and a socket whose owner closed it closes the stream. The
// thread sleeps in epoll_wait until something happens, never on a timer.
class SocketBridges {
 public:
  SocketBridges();
  // Stops.
  ~SocketBridges();
  SocketBridges(const SocketBridges&) = delete;
  SocketBridges& operator=(const SocketBridges&) = delete;

  // The caller's end of a new bridge for `stream`: a connected, non-blocking, close-on-exec
  // stream socket that the caller owns from now on. When no bridge can be made the stream is reset
  // and the error returned. Fails once Stop has begun. `ended`, when given, runs on this object's
  // thread once the bridge has ended and closed its own end (never when Attach fails).
  base::Result<int> Attach(std::shared_ptr<Stream> stream, std::function<void()> ended = {});

  // Resets every bridged stream, shuts its socket down and joins the thread; the caller's ends
  // stay open until their owners close them.
  void Stop();

  // Bridges that have not ended yet.
  std::size_t Active() const { return active_.load(); }

 private:
  // Creates the epoll set and starts the thread, for the first bridge.
  base::Result<> StartLocked() BELMORIC_REQUIRES(mu_);
  // Runs on a session's thread with the session's lock held.
  void StreamChanged(std::uint64_t id);
  void Loop();
  // Takes over the bridges attached since the last turn and pumps what they and the signalled
  // ones can move; false once Stop has begun.
  bool ServeSignalled();
  void Serve(std::uint64_t id, std::uint32_t socket_events, bool stream_changed);

  mutable base::Mutex mu_;
  bool stopped_ BELMORIC_GUARDED_BY(mu_) = false;
  // Set under mu_ before the thread starts, read by the thread without it.
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<std::uint64_t> next_id_{1};
  struct Attached {
    std::uint64_t id;
    std::unique_ptr<SocketBridge> bridge;
    std::function<void()> ended;
  };
  // Handed to the loop at its next turn.
  std::vector<Attached> attached_ BELMORIC_GUARDED_BY(mu_);
  std::set<std::uint64_t> signalled_ BELMORIC_GUARDED_BY(mu_);
  std::atomic<std::size_t> active_{0};

  // The loop's own.
  struct Served {
    std::unique_ptr<SocketBridge> bridge;
    std::function<void()> ended;
    // The epoll set watches the socket for room to write.
    bool watching_writable = false;
  };
  // Destroys the bridge, closing its end, then tells whoever attached it.
  static void Finish(Served& served);
  std::map<std::uint64_t, Served> bridges_;
  // One read of a socket, shared by all the bridges of the loop: room for a 64 KiB message with
  // its gRPC framing, so that it crosses as one frame and wakes the peer once.
  static constexpr std::size_t kScratch = 128 * 1024;
  std::vector<std::uint8_t> scratch_;

  base::TaskGroup tasks_;
};

}  // namespace belmoric::yamux
