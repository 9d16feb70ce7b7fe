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
      std::scoped_lock lock(listener->mu_, dialer->mu_);
      if (listener->closed_ || listener->peer_.lock()) return base::Fail(ErrConnectionRefused);
      if (dialer->closed_) return base::Fail(ErrClosed);
      listener->peer_ = dialer;
      dialer->peer_ = listener;
    }
    listener->peer_changed_.notify_all();
    dialer->peer_changed_.notify_all();
    return {};
  }

  base::Result<> Send(Message message, const Deadline& deadline, Interrupts interrupts = {}) {
    for (;;) {
      std::shared_ptr<PairEnd> peer;
      {
        std::optional<InterruptWaker> waker;
        if (interrupts.size() > 0) waker.emplace(interrupts, mu_, peer_changed_);
        std::unique_lock lock(mu_);
        bool interrupted = false;
        bool connected = WaitUntil(peer_changed_, lock, deadline, [&] {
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
      std::unique_lock lock(mu_);
      bool interrupted = false;
      bool ready = WaitUntil(readable_, lock, deadline, [&] {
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
    writable_.notify_all();
    return message;
  }

  // Takes the oldest queued message at once, or leaves `done` for the next sender to hand its
  // message to, on the sender's thread.
  base::Result<> ReceiveAsync(RecvCallback done) {
    Message message;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(ErrClosed);
      if (async_) return base::Fail(ErrState);
      if (inbound_.empty()) {
        async_ = std::move(done);
        return {};
      }
      message = inbound_.PopFront();
      queued_.store(inbound_.size(), std::memory_order_release);
    }
    writable_.notify_all();
    done(std::move(message));
    return {};
  }

  base::Result<> CancelReceiveAsync() {
    RecvCallback withdrawn;
    std::lock_guard lock(mu_);
    if (!async_) return base::Fail(ErrState);
    // Destroyed once the lock is released: what it holds may take locks of its own.
    withdrawn = std::exchange(async_, nullptr);
    return {};
  }

  void Close() {
    std::shared_ptr<PairEnd> peer;
    RecvCallback pending;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      pending = std::exchange(async_, nullptr);
      closed_flag_.store(true, std::memory_order_release);
      inbound_.Clear();
      queued_.store(0, std::memory_order_release);
      peer = std::exchange(peer_, {}).lock();
    }
    readable_.notify_all();
    writable_.notify_all();
    peer_changed_.notify_all();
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
      std::unique_lock lock(mu_);
      bool interrupted = false;
      bool room = WaitUntil(writable_, lock, deadline, [&] {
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
      readable_.notify_one();
    }
    return {};
  }

  // Drops `peer` if it is still the peer; wakes senders blocked on it.
  void Forget(const PairEnd* peer) {
    {
      std::lock_guard lock(mu_);
      if (IsPeerLocked(*peer)) peer_.reset();
    }
    writable_.notify_all();
  }

  bool IsPeerLocked(const PairEnd& end) const {
    auto peer = peer_.lock();
    return peer.get() == &end;
  }

  std::mutex mu_;
  std::condition_variable readable_;
  std::condition_variable writable_;      // room in this end's queue, for the peer's senders
  std::condition_variable peer_changed_;  // for this end's own senders
  MessageRing inbound_{kPairQueueLength};
  RecvCallback async_;  // a receive that no thread waits for
  std::weak_ptr<PairEnd> peer_;
  bool closed_ = false;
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
    std::lock_guard lock(mu_);
    if (dialed_) return base::Fail(ErrState);
    return address_.Bind(address, end_);
  }

  base::Result<> Dial(std::string_view address) override {
    std::lock_guard lock(mu_);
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
  std::mutex mu_;  // orders Listen against Dial
  BoundAddress address_;
  bool dialed_ = false;
};

}  // namespace

SocketPtr NewPairSocket() {
  return std::make_shared<PairSocket>();
}

}  // namespace belmoric::bus::socket
