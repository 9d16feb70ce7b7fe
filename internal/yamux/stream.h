#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::yamux {

class SessionCore;

// One multiplexed stream of a session: a full-duplex byte stream with its own flow control.
//
// Safe to use from several threads; a Read and a Write may block at the same time. Every wait
// ends with the stream's deadline, a reset, or the end of the session.
class Stream {
 public:
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::uint32_t id() const { return id_; }

  // Reads what is buffered, waiting for at least one byte; 0 once the peer has finished sending
  // and everything was read. Data that arrived before the session ended can still be read.
  base::Result<std::size_t> Read(std::span<std::uint8_t> out);

  // Sends everything, waiting while the peer's window is full and while the link takes the bytes
  // (that is where a peer that stops reading holds the writer back).
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data);

  // Tells the peer that nothing more will be sent (FIN); reading goes on for as long as the peer
  // sends.
  base::Result<> CloseWrite();

  // Finishes sending and stops reading: data that arrives from now on is dropped (and credited
  // back to the peer, so that it can finish too). A peer that does not finish within the close
  // time-out is reset.
  base::Result<> Close();

  // Ends the stream at once in both directions (RST).
  void Reset();

  // Read without the wait: what is buffered, 0 at the end as Read gives it, or nothing when no
  // byte is there yet (then the sink, if any, is offered data again).
  base::Result<std::optional<std::size_t>> TryRead(std::span<std::uint8_t> out);

  // Write without the waits: sends what the peer's window allows of `data` now and returns how
  // much; 0 while the window is closed. What the link does not take at once is queued for the
  // session's writer, under the session's write time-out.
  base::Result<std::size_t> TryWrite(std::span<const std::uint8_t> data);

  // Takes what it can of `data` without blocking and returns how much; 0 when it takes nothing.
  using Sink = std::function<std::size_t(std::span<const std::uint8_t>)>;

  // Lets the session's reader hand arriving data to `sink` on its own thread instead of buffering
  // it for Read, which saves the reading thread a wake-up per frame. Whatever the sink does not
  // take is buffered, and the sink is offered nothing more until a Read finds the buffer empty:
  // the one reader of such a stream calls Read again only after it has delivered what the last
  // Read gave it, so the bytes keep their order. The window is credited for what the sink takes.
  void SetSink(Sink sink);
  // Offers nothing more to the sink; returns once the session's reader is no longer inside it.
  void ClearSink();

  // Runs on a session's thread, with the session's lock held, whenever a TryRead or TryWrite that
  // found nothing to do may now find something: data was buffered, the window opened, the peer
  // finished or reset, or the session ended. It must neither block nor call into the session.
  using Watcher = std::function<void()>;
  void SetWatcher(Watcher watcher);
  // Runs the watcher no more; returns once no session thread is inside it.
  void ClearWatcher();

  // A deadline of time_point::max() means none.
  void SetReadDeadline(base::MonoClock::time_point deadline);
  void SetWriteDeadline(base::MonoClock::time_point deadline);

 private:
  friend class SessionCore;
  using time_point = base::MonoClock::time_point;

  Stream(std::shared_ptr<SessionCore> core, std::uint32_t id, std::uint64_t send_window,
         std::uint32_t recv_window)
      : core_(std::move(core)), id_(id), send_window_(send_window), recv_window_(recv_window) {}

  // How a window update goes out: written on the calling thread, an application's, which may
  // wait for the link meanwhile; or without waiting, as the session's reader must.
  enum class UpdateSend { kOnThisThread, kWithoutWaiting };

  // The functions below that call into the session, with its lock held, are not analysed: the
  // stream names that lock core_->mu_ and the session mu_, which the analysis cannot equate.
  std::size_t TakeBufferedLocked(std::span<std::uint8_t> out);
  // What Read gives without waiting; nothing when it would wait (the sink is offered data again
  // then).
  base::Result<std::optional<std::size_t>> ReadBufferedLocked(
      std::span<std::uint8_t> out, UpdateSend send) BELMORIC_NO_THREAD_SAFETY_ANALYSIS;
  bool SinkReadyLocked() const { return sink_ && sink_ready_ && buffered_ == 0 && !read_closed_; }
  // Gives the peer back the window that reading freed, once it is at least half the maximum.
  void CreditWindowLocked(UpdateSend send) BELMORIC_NO_THREAD_SAFETY_ANALYSIS;
  base::Result<> CloseWriteLocked() BELMORIC_NO_THREAD_SAFETY_ANALYSIS;
  // Wakes the stream's waiters and its watcher.
  void SignalLocked();

  const std::shared_ptr<SessionCore> core_;
  const std::uint32_t id_;

  // Everything below is guarded by the session's mutex, core_->mu_. It is not annotated: the
  // session touches it under the name mu_, which the analysis cannot equate with core_->mu_.
  base::CondVar cv_;
  std::uint64_t send_window_;
  std::uint32_t recv_window_;
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::size_t chunk_offset_ = 0;
  std::size_t buffered_ = 0;
  Sink sink_;
  Watcher watcher_;
  // The sink may be offered data: set by a Read that found nothing buffered.
  bool sink_ready_ = false;
  // Bytes the session's reader is offering to the sink right now, with the lock released.
  std::size_t in_sink_ = 0;
  // ClearSink waits for the reader to leave the sink.
  bool clearing_sink_ = false;
  bool local_fin_ = false;
  bool remote_fin_ = false;
  bool read_closed_ = false;
  bool registered_ = true;
  std::optional<base::Error> reset_;
  std::optional<time_point> open_deadline_;
  std::optional<time_point> close_deadline_;
  time_point read_deadline_ = time_point::max();
  time_point write_deadline_ = time_point::max();
};

}  // namespace belmoric::yamux
