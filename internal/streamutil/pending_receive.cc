/*
 * Carries one asynchronous socket receive to one callback, which gets the message, an arming
 * error, or ErrInterrupted when an interrupt signal closes first. arm() hooks the signals and then
 * arms the socket, interrupt() tries to withdraw that receive, and complete() delivers the
 * outcome. The flags under mu_ settle the races between these paths.
 */
#include "internal/streamutil/pending_receive.h"

#include <utility>

#include "internal/bus/saferecv/saferecv.h"
#include "internal/bus/socket/errors.h"

namespace belmoric::streamutil {

// Nothing here reads the owner; holding it keeps that object alive as long as the pending receive.
PendingReceive::PendingReceive(std::shared_ptr<const void> owner, bus::socket::SocketPtr socket,
                               Interrupts interrupts, bus::socket::RecvCallback done)
    : owner_(std::move(owner)),
      socket_(std::move(socket)),
      interrupts_(interrupts),
      done_(std::move(done)) {}

void PendingReceive::Start(std::shared_ptr<const void> owner, bus::socket::SocketPtr socket,
                           Interrupts interrupts, bus::socket::RecvCallback done) {
  auto pending = std::make_shared<PendingReceive>(std::move(owner), std::move(socket), interrupts,
                                                  std::move(done));
  pending->arm();
}

void PendingReceive::arm() {
  // The interrupts are watched before the socket's receive is armed, so that none goes unseen;
  // one closed already is seen at once.
  std::weak_ptr<PendingReceive> weak = weak_from_this();
  for (std::size_t i = 0; i < interrupts_.size(); ++i) {
    auto id = interrupts_[i]->OnClose([weak] {
      if (auto self = weak.lock()) self->interrupt();
    });
    base::MutexLock lock(mu_);
    interrupt_ids_[i] = id;
  }
  bool interrupted;
  {
    base::MutexLock lock(mu_);
    interrupted = interrupted_;
  }
  if (interrupted) {
    complete(base::Fail(bus::socket::ErrInterrupted));
    return;
  }
  // This strong reference keeps the object alive after Start returns; the signal hooks hold only
  // weak ones.
  auto armed = bus::saferecv::RecvAsync(
      *socket_, [self = shared_from_this()](base::Result<bus::socket::Message> got) {
        self->complete(std::move(got));
      });
  if (!armed) {
    complete(base::Fail(armed.error()));
    return;
  }
  // A signal that closed after the check above found socket_armed_ false and withdrew nothing, so
  // it is caught here.
  bool withdrawn;
  {
    base::MutexLock lock(mu_);
    socket_armed_ = true;
    withdrawn = interrupted_ && withdrawLocked();
  }
  if (withdrawn) complete(base::Fail(bus::socket::ErrInterrupted));
}

void PendingReceive::interrupt() {
  bool withdrawn;
  {
    base::MutexLock lock(mu_);
    interrupted_ = true;
    // Before the socket's receive is armed, arm() sees the interrupt itself.
    withdrawn = socket_armed_ && withdrawLocked();
  }
  if (withdrawn) complete(base::Fail(bus::socket::ErrInterrupted));
}

// False means that the outcome is already settled or that the socket did not cancel, and then the
// caller must not report an interrupt.
bool PendingReceive::withdrawLocked() {
  if (completed_ || !socket_->CancelRecvAsync()) return false;
  completed_ = true;
  return true;
}

void PendingReceive::complete(base::Result<bus::socket::Message> result) {
  bus::socket::RecvCallback done;
  std::array<base::Signal::CallbackId, 2> ids;
  {
    base::MutexLock lock(mu_);
    // An empty done_ marks a delivered result. completed_ cannot serve as this test, because
    // withdrawLocked() sets it before complete() runs.
    if (!done_) return;
    completed_ = true;
    done = std::move(done_);
    done_ = nullptr;
    ids = interrupt_ids_;
  }
  for (std::size_t i = 0; i < interrupts_.size(); ++i) {
    if (ids[i] != 0) interrupts_[i]->RemoveOnClose(ids[i]);
  }
  // The callback is the caller's code, so it runs with mu_ released.
  done(std::move(result));
}

}  // namespace belmoric::streamutil
