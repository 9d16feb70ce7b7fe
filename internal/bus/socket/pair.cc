#include <optional>
#include <string>

#include "internal/bus/socket/address_book.h"
#include "internal/bus/socket/message_ring.h"
#include "internal/bus/socket/socket_base.h"

namespace belmoric::bus::socket {
namespace {

constexpr std::size_t kPairQueueLength = 128;

// One end of a pair: its incoming queue and its current peer. Each direction of a connection is
// the receiving end's queue, so what a peer sent before going away can still be read.
class PairEnd final : public Listener {
 public:
  PairEnd() : Listener(ListenerKind::kPair) {}

  // Connects a dialing end to this listening end, both at once, so that neither side ever sees
  // half a connection. A listening end takes one peer at a time.
  static base::Result<> Connect(const std::shared_ptr<PairEnd>& listener,
                                const std::shared_ptr<PairEnd>& dialer) {
    {
      base::DualMutexLock lock(listener->mu_, dialer->mu_);
      if (listener->closed_ || listener->peer_.lock()) return base::Fail(ErrConnectionRefused);
      if (dialer->closed_) return base::Fail(ErrClosed);
      listener->peer_ = dialer;
      dialer->peer_ = listener;
    }
    listener->peer_changed_.NotifyAll();
    dialer->peer_changed_.NotifyAll();
    return {};
  }

  base::Result<> Send(Message message, const Deadline& deadline, Interrupts interrupts = {}) {
    for (;;) {
      std::shared_ptr<PairEnd> peer;
      {
        std::optional<InterruptWaker> waker;
        if (interrupts.size() > 0) waker.emplace(interrupts, mu_, peer_changed_);
        base::MutexLock lock(mu_);
        bool interrupted = false;
        bool connected = WaitUntil(peer_changed_, mu_, deadline, [&]() BELMORIC_REQUIRES(mu_) {
          peer = peer_.lock();
          interrupted = waker && waker->Interrupted();
          return closed_ || peer != nullptr || interrupted;
        });
        if (closed_) return base::Fail(ErrClosed);
        if (peer == nullptr && interrupted) return base::Fail(ErrInterrupted);
        if (!connected) return base::Fail(ErrSendTimeout);
      }
      auto delivered = peer->Enqueue(*this, message, deadline, interrupts);
      if (delivered || !base::Is(delivered.error(), ErrConnectionRefused)) return delivered;
      // The peer left meanwhile: wait for the next one.
      Forget(peer.get());
    }
  }

  base::Result<Message> Receive(const Deadline& deadline, Interrupts interrupts = {}) {
    bool waited = queued_.load(std::memory_order_acquire) == 0;
    auto started =
        waited ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    if (waited) spin_.Poll([this] { return queued_.load(std::memory_order_acquire) > 0; });
    std::optional<InterruptWaker> waker;
    if (interrupts.size() > 0) waker.emplace(interrupts, mu_, readable_);
    Message message;
    {
      base::MutexLock lock(mu_);
      bool interrupted = false;
      bool ready = WaitUntil(readable_, mu_, deadline, [&]() BELMORIC_REQUIRES(mu_) {
        interrupted = waker && waker->Interrupted();
        return closed_ || !inbound_.empty() || interrupted;
      });
      if (closed_) return base::Fail(ErrClosed);
      // What is queued is taken even when an interrupt came with it.
      if (inbound_.empty() && interrupted) return base::Fail(ErrInterrupted);
      if (waited) spin_.Waited(std::chrono::steady_clock::now() - started, ready);
      if (!ready) return base::Fail(ErrRecvTimeout);
      message = inbound_.PopFront();
      queued_.store(inbound_.size(), std::memory_order_release);
    }
    writable_.NotifyAll();
    return message;
  }

  // Takes the oldest queued message at once, or leaves `done` for the next sender to hand its
  // message to, on the sender's thread.
  base::Result<> ReceiveAsync(RecvCallback done) {
    Message message;
    {
      base::MutexLock lock(mu_);
      if (closed_) return base::Fail(ErrClosed);
      if (async_) return base::Fail(ErrState);
      if (inbound_.empty()) {
        async_ = std::move(done);
        return {};
      }
      message = inbound_.PopFront();
      queued_.store(inbound_.size(), std::memory_order_release);
    }
    writable_.NotifyAll();
    done(std::move(message));
    return {};
  }

  base::Result<> CancelReceiveAsync() {
    RecvCallback withdrawn;
    base::MutexLock lock(mu_);
    if (!async_) return base::Fail(ErrState);
    // Destroyed once the lock is released: what it holds may take locks of its own.
    withdrawn = std::exchange(async_, nullptr);
    return {};
  }

  void Close() {
    std::shared_ptr<PairEnd> peer;
    RecvCallback pending;
    {
      base::MutexLock lock(mu_);
      closed_ = true;
      pending = std::exchange(async_, nullptr);
      closed_flag_.store(true, std::memory_order_release);
      inbound_.Clear();
      queued_.store(0, std::memory_order_release);
      peer = std::exchange(peer_, {}).lock();
    }
    readable_.NotifyAll();
    writable_.NotifyAll();
    peer_changed_.NotifyAll();
    if (peer) peer->Forget(this);
    if (pending) pending(base::Fail(ErrClosed));
  }

 private:
  // Called on the receiving end by the sender `from`. ErrConnectionRefused when `from` is no
  // longer this end's peer.
  base::Result<> Enqueue(const PairEnd& from, Message& message, const Deadline& deadline,
                         Interrupts interrupts) {
    RecvCallback taker;
    {
      std::optional<InterruptWaker> waker;
      if (interrupts.size() > 0) waker.emplace(interrupts, mu_, writable_);
      base::MutexLock lock(mu_);
      bool interrupted = false;
      bool room = WaitUntil(writable_, mu_, deadline, [&]() BELMORIC_REQUIRES(mu_) {
        interrupted = waker && waker->Interrupted();
        return closed_ || !IsPeerLocked(from) ||
               from.closed_flag_.load(std::memory_order_acquire) || !inbound_.full() || interrupted;
      });
      if (from.closed_flag_.load(std::memory_order_acquire)) return base::Fail(ErrClosed);
      if (closed_ || !IsPeerLocked(from)) return base::Fail(ErrConnectionRefused);
      if (inbound_.full() && interrupted) return base::Fail(ErrInterrupted);
      if (!room) return base::Fail(ErrSendTimeout);
      // A receive that no thread waits for is armed only while nothing is queued: the message
      // goes straight to it, and the order holds.
      taker = std::exchange(async_, nullptr);
      if (!taker) {
        inbound_.PushBack(std::move(message));
        queued_.store(inbound_.size(), std::memory_order_release);
      }
    }
    if (taker) {
      taker(std::move(message));
    } else {
      readable_.NotifyOne();
    }
    return {};
  }

  // Drops `peer` if it is still the peer; wakes senders blocked on it.
  void Forget(const PairEnd* peer) {
    {
      base::MutexLock lock(mu_);
      if (IsPeerLocked(*peer)) peer_.reset();
    }
    writable_.NotifyAll();
  }

  bool IsPeerLocked(const PairEnd& end) const BELMORIC_REQUIRES(mu_) {
    auto peer = peer_.lock();
    return peer.get() == &end;
  }

  base::Mutex mu_;
  base::CondVar readable_;
  base::CondVar writable_;      // room in this end's queue, for the peer's senders
  base::CondVar peer_changed_;  // for this end's own senders
  MessageRing inbound_ BELMORIC_GUARDED_BY(mu_) = MessageRing(kPairQueueLength);
  RecvCallback async_ BELMORIC_GUARDED_BY(mu_);  // a receive that no thread waits for
  std::weak_ptr<PairEnd> peer_ BELMORIC_GUARDED_BY(mu_);
  bool closed_ BELMORIC_GUARDED_BY(mu_) = false;
  // Read by the peer while it holds its own lock only.
  std::atomic<bool> closed_flag_{false};
  // The queue length, for receivers that poll without the lock.
  std::atomic<std::size_t> queued_{0};
  base::AdaptiveSpin spin_;
};

class PairSocket final : public SocketBase {
 public:
  ~PairSocket() override { (void)Close(); }

  base::Result<> Listen(std::string_view address) override {
    base::MutexLock lock(mu_);
    if (dialed_) return base::Fail(ErrState);
    return address_.Bind(address, end_);
  }

  base::Result<> Dial(std::string_view address) override {
    base::MutexLock lock(mu_);
    if (IsClosed()) return base::Fail(ErrClosed);
    if (dialed_ || address_.IsBound()) return base::Fail(ErrState);
    auto listener = FindListener<PairEnd>(address, ListenerKind::kPair);
    if (!listener) return base::Fail(listener.error());
    if (auto connected = PairEnd::Connect(*listener, end_); !connected) return connected;
    dialed_ = true;
    return {};
  }

  // Waits for a peer and for room in its queue, up to the send deadline.
  base::Result<> Send(Message message) override {
    if (IsClosed()) return base::Fail(ErrClosed);
    return end_->Send(std::move(message), SendDeadline());
  }

  base::Result<Message> Recv() override {
    if (IsClosed()) return base::Fail(ErrClosed);
    return end_->Receive(RecvDeadline());
  }

  base::Result<> SendUntil(Message message, Deadline deadline, Interrupts interrupts) override {
    if (IsClosed()) return base::Fail(ErrClosed);
    return end_->Send(std::move(message), deadline, interrupts);
  }

  base::Result<Message> RecvUntil(Deadline deadline, Interrupts interrupts) override {
    if (IsClosed()) return base::Fail(ErrClosed);
    return end_->Receive(deadline, interrupts);
  }

  base::Result<> RecvAsync(RecvCallback done) override {
    if (IsClosed()) return base::Fail(ErrClosed);
    return end_->ReceiveAsync(std::move(done));
  }

  base::Result<> CancelRecvAsync() override { return end_->CancelReceiveAsync(); }

  base::Result<> Close() override {
    if (!MarkClosed()) return base::Fail(ErrClosed);
    end_->Close();
    address_.Release(end_.get());
    return {};
  }

 private:
  const std::shared_ptr<PairEnd> end_ = std::make_shared<PairEnd>();
  base::Mutex mu_;  // orders Listen against Dial
  BoundAddress address_;
  bool dialed_ BELMORIC_GUARDED_BY(mu_) = false;
};

}  // namespace

SocketPtr NewPairSocket() {
  return std::make_shared<PairSocket>();
}

}  // namespace belmoric::bus::socket
