#pragma once

#include <array>
#include <memory>

#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"
#include "internal/bus/socket/socket.h"

namespace belmoric::streamutil {

// One asynchronous receive of a stream handle: the socket's own, ended early, with
// bus::socket::ErrInterrupted and nothing taken, when one of its interrupts is closed.
//
// The socket takes back a receive that is interrupted only while this receive holds its lock and
// has not completed: the socket's next receive is armed only after this one completed, so the one
// taken back is always this one.
//
// mu_ guards the completion and what arm() and an interrupt tell each other; it is never held
// while the callback runs or an interrupt's watch is added or removed.
class PendingReceive : public std::enable_shared_from_this<PendingReceive> {
 public:
  using Interrupts = std::array<const base::Signal*, 2>;

  // `owner` keeps the socket and the interrupts alive until the receive has completed.
  static void Start(std::shared_ptr<const void> owner, bus::socket::SocketPtr socket,
                    Interrupts interrupts, bus::socket::RecvCallback done);

  PendingReceive(std::shared_ptr<const void> owner, bus::socket::SocketPtr socket,
                 Interrupts interrupts, bus::socket::RecvCallback done);

 private:
  void arm() BELMORIC_EXCLUDES(mu_);
  void interrupt() BELMORIC_EXCLUDES(mu_);
  // Takes the socket's receive back; true when it was still pending.
  bool withdrawLocked() BELMORIC_REQUIRES(mu_);
  void complete(base::Result<bus::socket::Message> result) BELMORIC_EXCLUDES(mu_);

  const std::shared_ptr<const void> owner_;
  const bus::socket::SocketPtr socket_;
  const Interrupts interrupts_;

  base::Mutex mu_;
  bus::socket::RecvCallback done_ BELMORIC_GUARDED_BY(mu_);
  std::array<base::Signal::CallbackId, 2> interrupt_ids_ BELMORIC_GUARDED_BY(mu_){};
  bool socket_armed_ BELMORIC_GUARDED_BY(mu_) = false;
  bool interrupted_ BELMORIC_GUARDED_BY(mu_) = false;
  bool completed_ BELMORIC_GUARDED_BY(mu_) = false;
};

}  // namespace belmoric::streamutil
