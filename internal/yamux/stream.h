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
#include "internal/yamux/frame.h"
#include "internal/yamux/session_core.h"

namespace belmoric::yamux {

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

  // The time-outs armed for a stream, which the session also keeps in deadline order.
  struct ArmedDeadlines {
    std::optional<time_point> open;
    std::optional<time_point> close;
  };

  Stream(std::shared_ptr<SessionCore> core, std::uint32_t id, std::uint64_t send_window,
         std::uint32_t recv_window, std::optional<time_point> open_deadline = std::nullopt)
      : core_(std::move(core)),
        id_(id),
        send_window_(send_window),
        recv_window_(recv_window),
        open_deadline_(open_deadline) {}

  // What the session does to its streams, with its lock held. The session names that lock mu_,
  // the stream core_->mu_, and the analysis cannot tell that they are one: the session asserts
  // the stream's name for it first.
  void AssertSessionLocked() const BELMORIC_ASSERT_CAPABILITY(core_->mu_) {
    core_->mu_.AssertHeld();
  }
  // The application accepted the stream: it takes the receive window that the session announces
  // with its answer; false when the stream has ended meanwhile, and nothing is to be announced.
  bool AcceptLocked(std::uint32_t window) BELMORIC_REQUIRES(core_->mu_);
  void GrowSendWindowLocked(std::uint32_t delta) BELMORIC_REQUIRES(core_->mu_);
  // The peer answered the open: the open time-out, if it was still armed, is over.
  std::optional<time_point> TakeOpenDeadlineLocked() BELMORIC_REQUIRES(core_->mu_);
  bool FitsReceiveWindowLocked(std::uint32_t payload) const BELMORIC_REQUIRES(core_->mu_) {
    return payload <= recv_window_;
  }
  bool SinkReadyLocked() const BELMORIC_REQUIRES(core_->mu_) {
    return sink_ && sink_ready_ && buffered_ == 0 && !read_closed_;
  }
  // Takes in a frame whose header the session admitted, with its payload `data` (held by `owned`
  // when it was read for the buffer): the data, then its FIN and RST flags. Releases the lock
  // while the sink runs. True when data was buffered, so that the readers are to be woken.
  bool ReceiveFrameLocked(const Header& header, std::span<const std::uint8_t> data,
                          std::vector<std::uint8_t> owned) BELMORIC_REQUIRES(core_->mu_);
  // Wakes the stream's waiters, without the lock.
  void WakeReaders() { cv_.NotifyAll(); }
  // Resets the stream from this side (RST), unless it has ended already.
  void ResetLocked(const base::Error& reason) BELMORIC_REQUIRES(core_->mu_);
  // The session forgets the stream: it is ended for good, its waiters are woken. The time-outs it
  // had armed; nothing when it was forgotten already.
  std::optional<ArmedDeadlines> UnregisterLocked() BELMORIC_REQUIRES(core_->mu_);
  // Wakes the stream's waiters and its watcher.
  void SignalLocked() BELMORIC_REQUIRES(core_->mu_);

  // How a window update goes out: written on the calling thread, an application's, which may
  // wait for the link meanwhile; or without waiting, as the session's reader must.
  enum class UpdateSend { kOnThisThread, kWithoutWaiting };

  std::size_t TakeBufferedLocked(std::span<std::uint8_t> out) BELMORIC_REQUIRES(core_->mu_);
  // What Read gives without waiting; nothing when it would wait (the sink is offered data again
  // then).
  base::Result<std::optional<std::size_t>> ReadBufferedLocked(std::span<std::uint8_t> out,
                                                              UpdateSend send)
      BELMORIC_REQUIRES(core_->mu_);
  // Hands arriving data to the sink when it is ready, else (or what the sink refused) to the
  // buffer.
  bool DeliverLocked(std::span<const std::uint8_t> data, std::vector<std::uint8_t> owned, bool fin)
      BELMORIC_REQUIRES(core_->mu_);
  // Gives the peer back the window that reading freed, once it is at least half the maximum.
  void CreditWindowLocked(UpdateSend send) BELMORIC_REQUIRES(core_->mu_);
  base::Result<> CloseWriteLocked() BELMORIC_REQUIRES(core_->mu_);

  const std::shared_ptr<SessionCore> core_;
  const std::uint32_t id_;

  // Everything below is guarded by the session's lock: one lock for the session and all its
  // streams.
  base::CondVar cv_;
  std::uint64_t send_window_ BELMORIC_GUARDED_BY(core_->mu_);
  std::uint32_t recv_window_ BELMORIC_GUARDED_BY(core_->mu_);
  std::deque<std::vector<std::uint8_t>> chunks_ BELMORIC_GUARDED_BY(core_->mu_);
  std::size_t chunk_offset_ BELMORIC_GUARDED_BY(core_->mu_) = 0;
  std::size_t buffered_ BELMORIC_GUARDED_BY(core_->mu_) = 0;
  Sink sink_ BELMORIC_GUARDED_BY(core_->mu_);
  Watcher watcher_ BELMORIC_GUARDED_BY(core_->mu_);
  // The sink may be offered data: set by a Read that found nothing buffered.
  bool sink_ready_ BELMORIC_GUARDED_BY(core_->mu_) = false;
  // Bytes the session's reader is offering to the sink right now, with the lock released.
  std::size_t in_sink_ BELMORIC_GUARDED_BY(core_->mu_) = 0;
  // ClearSink waits for the reader to leave the sink.
  bool clearing_sink_ BELMORIC_GUARDED_BY(core_->mu_) = false;
  bool local_fin_ BELMORIC_GUARDED_BY(core_->mu_) = false;
  bool remote_fin_ BELMORIC_GUARDED_BY(core_->mu_) = false;
  bool read_closed_ BELMORIC_GUARDED_BY(core_->mu_) = false;
  bool registered_ BELMORIC_GUARDED_BY(core_->mu_) = true;
  std::optional<base::Error> reset_ BELMORIC_GUARDED_BY(core_->mu_);
  std::optional<time_point> open_deadline_ BELMORIC_GUARDED_BY(core_->mu_);
  std::optional<time_point> close_deadline_ BELMORIC_GUARDED_BY(core_->mu_);
  time_point read_deadline_ BELMORIC_GUARDED_BY(core_->mu_) = time_point::max();
  time_point write_deadline_ BELMORIC_GUARDED_BY(core_->mu_) = time_point::max();
};

}  // namespace belmoric::yamux
