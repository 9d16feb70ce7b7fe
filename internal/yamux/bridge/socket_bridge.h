#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/yamux/stream.h"

namespace belmoric::yamux {

// The bytes of one stream and the bridge's end of its socketpair, moved by the one thread that
// runs all the bridges of a SocketBridges. Nothing here blocks: the socket is non-blocking, and
// the stream is read and written only as far as it can go now. What could not move waits for the
// next event of the socket (which the caller watches with epoll) or of the stream (its watcher).
//
// Outbound (socket to stream) stops while the peer's window is closed and takes no more off the
// socket meanwhile; inbound (stream to socket) holds at most one read of the stream while the
// socket is full, and the session's reader hands data to the socket directly while it is not.
class SocketBridge {
 public:
  // `scratch` is the loop's buffer, shared by its bridges for what passes through at once.
  SocketBridge(std::shared_ptr<Stream> stream, int socket_fd, std::span<std::uint8_t> scratch);
  // Lets go of the stream (closing it) and closes the socket.
  ~SocketBridge();
  SocketBridge(const SocketBridge&) = delete;
  SocketBridge& operator=(const SocketBridge&) = delete;

  // For the session's reader, on its thread: what the socket takes at once of `data`.
  std::size_t Offer(std::span<const std::uint8_t> data);

  // Moves what can move now, after the socket reported `socket_events` (epoll bits; 0 for none)
  // or, when `stream_changed`, the stream's watcher ran.
  void Pump(std::uint32_t socket_events, bool stream_changed);

  // Ends both directions at once: the stream is reset and the socket's owner sees the end.
  void Abort();

  // Both directions have ended: the bridge has nothing more to do.
  bool Finished() const { return inbound_done_ && outbound_done_; }
  // Whether the socket's room for writing is to be watched: inbound bytes wait for it.
  bool WantsWritable() const { return pending_offset_ < pending_.size(); }

  int socket_fd() const { return socket_fd_; }
  Stream& stream() { return *stream_; }

 private:
  void PumpOutbound();
  void PumpInbound();
  // Takes off the socket the `size` bytes that a peek has already forwarded, through `buffer`.
  bool Consume(std::size_t size, std::span<std::uint8_t> buffer);
  // After a peek of `peeked` bytes of which the stream took `taken`: holds them on the socket
  // when they may wait there, else takes them off with those held before.
  bool SettleForwarded(std::size_t peeked, std::size_t taken) BELMORIC_REQUIRES(held_mu_);
  // Takes the held bytes off, through the loop's scratch buffer: only when it holds nothing.
  bool ReleaseHeld() BELMORIC_EXCLUDES(held_mu_);
  // Takes the held bytes off, through `buffer`.
  bool ReleaseHeldLocked(std::span<std::uint8_t> buffer) BELMORIC_REQUIRES(held_mu_);
  // After the socket's owner finished sending: once it has closed its end too, the stream is
  // closed (and so inbound ends), unless inbound had ended already.
  void FinishOnHangUp();

  const std::shared_ptr<Stream> stream_;
  const int socket_fd_;
  const std::span<std::uint8_t> scratch_;

  // The socket may hold input not yet taken: its last event said so and no read found it empty.
  bool readable_ = true;
  // The socket's owner has finished sending or the socket failed: what is left is read up to
  // the end, since no later event will tell.
  bool input_ending_ = false;
  // The socket's owner finished sending and the stream was told so.
  bool outbound_eof_ = false;
  bool inbound_done_ = false;
  bool outbound_done_ = false;
  // Read off the stream, not yet taken by the socket.
  std::vector<std::uint8_t> pending_;
  std::size_t pending_offset_ = 0;

  // Peeks start after the bytes held on the socket (SO_PEEK_OFF): without it nothing is held.
  bool peek_offset_ = false;
  // Forwarded bytes left on the socket. Taking bytes off tells the socket's owner there is room,
  // which wakes its poller; they are taken off when inbound bytes go in, which wake it anyway,
  // so that a call and its answer wake the owner's poller once, not twice. The loop and the
  // session's reader both take bytes off, so the peek, the forward and the taking off are done
  // under this lock.
  base::Mutex held_mu_;
  std::size_t held_ BELMORIC_GUARDED_BY(held_mu_) = 0;
};

}  // namespace belmoric::yamux
