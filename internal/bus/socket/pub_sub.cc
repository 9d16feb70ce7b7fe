#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/bus/socket/address_book.h"
#include "internal/bus/socket/message_ring.h"
#include "internal/bus/socket/socket_base.h"

namespace belmoric::bus::socket {
namespace {

constexpr std::size_t kSubscriberQueueLength = 128;
// Sleeping receivers that each woken receiver wakes in turn.
constexpr std::size_t kWakesPassedOn = 2;

class SubscriberQueue;

// Subscribers of one publisher whose receivers sleep while a frame waits for them.
//
// Waking a thread is a system call, and on a virtual machine often an interrupt to another
// processor: a publisher that woke every sleeping subscriber itself would spend most of its time
// on it, one subscriber after another. Instead it wakes the first, and every receiver that leaves
// its wait wakes the next two, so that the wake-ups of a publication to many subscribers run on
// their receivers' processors side by side, and the publisher is back at once.
class WakeChain {
 public:
  void Add(std::shared_ptr<SubscriberQueue> queue);
  // Wakes up to `count` sleeping receivers of the subscribers added; entries whose receivers no
  // longer wait are passed over, so that the chain never ends with a sleeper that nobody wakes.
  void WakeNext(std::size_t count);
  bool empty() const { return size_.load(std::memory_order_acquire) == 0; }

 private:
  base::Mutex mu_;
  std::deque<std::shared_ptr<SubscriberQueue>> queues_ BELMORIC_GUARDED_BY(mu_);
  std::atomic<std::size_t> size_{0};
};

// The receiving end of one subscriber, shared with the publisher it is attached to, so that a
// publication goes straight into it without a thread in between.
class SubscriberQueue {
 public:
  // The chain of the publisher this queue is attached to, for the receivers to pass wake-ups on.
  void JoinChain(std::shared_ptr<WakeChain> chain) {
    base::MutexLock lock(mu_);
    chain_ = std::move(chain);
  }

  // Queues the frame when one of the prefixes matches it; a full queue, or one past its byte
  // budget, drops its oldest frames. A
  // pending asynchronous receive takes it instead: its callback goes to `completions`, for the
  // publisher to call once it holds no lock. True when a receiver sleeps on the queue and is to be
  // woken for the frame (WakeChain).
  bool Offer(const Message& frame, std::vector<RecvCallback>& completions) {
    base::MutexLock lock(mu_);
    if (closed_ || !MatchesLocked(frame.view())) return false;
    if (async_) {
      completions.push_back(std::exchange(async_, nullptr));
      return false;
    }
    if (frames_.full()) DropOldestLocked();
    frames_.PushBack(frame);
    queued_bytes_ += frame.size();
    // The newest frame stays whatever its size, so that one larger than the whole budget still
    // reaches a subscriber that keeps up.
    while (queued_bytes_ > max_bytes_ && frames_.size() > 1)
      DropOldestLocked();
    queued_.store(frames_.size(), std::memory_order_release);
    // A waiter is woken when the queue stops being empty; frames that follow are found by the
    // receives that come after, so a burst costs one wake-up rather than one per frame.
    return waiting_ > 0 && frames_.size() == 1 && !in_chain_.exchange(true);
  }

  // Wakes a receiver that waits on the queue, which then owes the chain its next wake-ups; false
  // when none waits.
  bool WakeWaiter() {
    in_chain_.store(false);
    {
      base::MutexLock lock(mu_);
      if (waiting_ == 0) return false;
      wakes_owed_ = true;
    }
    ready_.NotifyOne();
    return true;
  }

  base::Result<Message> Take(const Deadline& deadline) {
    bool waited = queued_.load(std::memory_order_acquire) == 0;
    auto started =
        waited ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    if (waited) spin_.Poll([this] { return queued_.load(std::memory_order_acquire) > 0; });
    bool wake_next = false;
    Message frame;
    {
      base::MutexLock lock(mu_);
      ++waiting_;
      bool ready = false;
      for (;;) {
        ready = WaitUntil(ready_, mu_, deadline, [this]() BELMORIC_REQUIRES(mu_) {
          return closed_ || !frames_.empty() || wakes_owed_;
        });
        if (!wakes_owed_) break;
        // Woken through the chain: the next sleepers are woken first, whatever this receive
        // finds, so that a frame taken by another receiver of this socket cannot end the chain.
        wakes_owed_ = false;
        std::shared_ptr<WakeChain> chain = chain_;
        lock.Unlock();
        chain->WakeNext(kWakesPassedOn);
        lock.Lock();
      }
      --waiting_;
      if (closed_) return base::Fail(ErrClosed);
      if (waited) spin_.Waited(std::chrono::steady_clock::now() - started, ready);
      if (!ready) return base::Fail(ErrRecvTimeout);
      frame = PopFrontLocked();
      queued_.store(frames_.size(), std::memory_order_release);
      // Another receiver of this socket may wait for what is left.
      wake_next = waiting_ > 0 && !frames_.empty();
    }
    if (wake_next) ready_.NotifyOne();
    return frame;
  }

  base::Result<> TakeAsync(RecvCallback done) {
    base::MutexLock lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
    if (async_) return base::Fail(ErrState);
    if (frames_.empty()) {
      async_ = std::move(done);
      return {};
    }
    Message frame = PopFrontLocked();
    queued_.store(frames_.size(), std::memory_order_release);
    lock.Unlock();
    done(std::move(frame));
    return {};
  }

  std::uint64_t Dropped() const {
    base::MutexLock lock(mu_);
    return dropped_;
  }

  void Subscribe(std::string prefix) {
    base::MutexLock lock(mu_);
    if (std::find(prefixes_.begin(), prefixes_.end(), prefix) == prefixes_.end()) {
      prefixes_.push_back(std::move(prefix));
    }
  }

  // Queued frames that no remaining prefix matches are dropped with the prefix.
  base::Result<> Unsubscribe(const std::string& prefix) {
    base::MutexLock lock(mu_);
    auto it = std::find(prefixes_.begin(), prefixes_.end(), prefix);
    if (it == prefixes_.end()) return base::Fail(ErrInvalidValue);
    prefixes_.erase(it);
    // Each queued frame goes round once: to the back, in order, or away.
    std::size_t kept_bytes = 0;
    for (std::size_t left = frames_.size(); left > 0; --left) {
      Message frame = frames_.PopFront();
      if (!MatchesLocked(frame.view())) continue;
      kept_bytes += frame.size();
      frames_.PushBack(std::move(frame));
    }
    queued_bytes_ = kept_bytes;
    queued_.store(frames_.size(), std::memory_order_release);
    return {};
  }

  // Frames already queued beyond the new budget go as later ones would.
  void SetByteBudget(std::size_t max_bytes) {
    base::MutexLock lock(mu_);
    max_bytes_ = max_bytes;
    while (queued_bytes_ > max_bytes_ && frames_.size() > 1)
      DropOldestLocked();
    queued_.store(frames_.size(), std::memory_order_release);
  }

  void Close() {
    RecvCallback pending;
    {
      base::MutexLock lock(mu_);
      closed_ = true;
      frames_.Clear();
      queued_bytes_ = 0;
      queued_.store(0, std::memory_order_release);
      pending = std::exchange(async_, nullptr);
    }
    ready_.NotifyAll();
    if (pending) pending(base::Fail(ErrClosed));
  }

 private:
  Message PopFrontLocked() BELMORIC_REQUIRES(mu_) {
    Message front = frames_.PopFront();
    queued_bytes_ -= front.size();
    return front;
  }

  void DropOldestLocked() BELMORIC_REQUIRES(mu_) {
    PopFrontLocked();
    ++dropped_;
  }

  bool MatchesLocked(std::string_view frame) const BELMORIC_REQUIRES(mu_) {
    for (const auto& prefix : prefixes_) {
      if (frame.starts_with(prefix)) return true;
    }
    return false;
  }

  mutable base::Mutex mu_;
  base::CondVar ready_;
  std::shared_ptr<WakeChain> chain_ BELMORIC_GUARDED_BY(mu_);
  // Set while the queue is on its chain, so that it is there at most once.
  std::atomic<bool> in_chain_{false};
  MessageRing frames_ BELMORIC_GUARDED_BY(mu_) = MessageRing(kSubscriberQueueLength);
  // The bytes of the queued frames, and how many the queue may hold.
  std::size_t queued_bytes_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::size_t max_bytes_ BELMORIC_GUARDED_BY(mu_) = kDefaultRecvQueueBytes;
  // Frames that a full queue let go to make room.
  std::uint64_t dropped_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::vector<std::string> prefixes_ BELMORIC_GUARDED_BY(mu_);
  int waiting_ BELMORIC_GUARDED_BY(mu_) = 0;
  // Set by the chain for whichever receiver leaves its wait next.
  bool wakes_owed_ BELMORIC_GUARDED_BY(mu_) = false;
  RecvCallback async_ BELMORIC_GUARDED_BY(mu_);  // a receive that no thread waits for
  bool closed_ BELMORIC_GUARDED_BY(mu_) = false;
  // The queue length, for receivers that poll without the lock.
  std::atomic<std::size_t> queued_{0};
  base::AdaptiveSpin spin_;
};

void WakeChain::Add(std::shared_ptr<SubscriberQueue> queue) {
  base::MutexLock lock(mu_);
  queues_.push_back(std::move(queue));
  size_.store(queues_.size(), std::memory_order_release);
}

void WakeChain::WakeNext(std::size_t count) {
  while (count > 0) {
    std::shared_ptr<SubscriberQueue> next;
    {
      base::MutexLock lock(mu_);
      if (queues_.empty()) return;
      next = std::move(queues_.front());
      queues_.pop_front();
      size_.store(queues_.size(), std::memory_order_release);
    }
    if (next->WakeWaiter()) --count;
  }
}

class Publisher final : public Listener {
 public:
  Publisher() : Listener(ListenerKind::kPublisher) {}

  base::Result<> Attach(std::shared_ptr<SubscriberQueue> queue) {
    base::WriterLock lock(mu_);
    if (closed_) return base::Fail(ErrConnectionRefused);
    queue->JoinChain(sleepers_);
    subscribers_.push_back(std::move(queue));
    return {};
  }

  void Detach(const SubscriberQueue* queue) {
    std::shared_ptr<const std::function<void()>> idle;
    {
      base::WriterLock lock(mu_);
      const auto detached = std::erase_if(
          subscribers_, [queue](const auto& attached) { return attached.get() == queue; });
      if (detached > 0 && subscribers_.empty() && !closed_) idle = idle_;
    }
    if (idle) (*idle)();
  }

  void SetIdleHandler(std::function<void()> idle) {
    base::WriterLock lock(mu_);
    idle_ = idle ? std::make_shared<const std::function<void()>>(std::move(idle)) : nullptr;
  }

  std::size_t Subscribers() {
    base::ReaderLock lock(mu_);
    return subscribers_.size();
  }

  // Publications share the lock: they only read the list, and each queue has a lock of its own.
  base::Result<> Publish(const Message& frame) {
    bool woke_any = false;
    // Receives completed without a thread: their callbacks may do anything a sender may, such as
    // use other sockets of the bus, so they run once the list's lock is let go.
    std::vector<RecvCallback> completions;
    {
      base::ReaderLock lock(mu_);
      if (closed_) return base::Fail(ErrClosed);
      for (const auto& queue : subscribers_) {
        if (queue->Offer(frame, completions)) {
          sleepers_->Add(queue);
          woke_any = true;
        }
      }
    }
    if (woke_any) sleepers_->WakeNext(1);
    for (RecvCallback& done : completions)
      done(frame);
    return {};
  }

  void Close() {
    base::WriterLock lock(mu_);
    closed_ = true;
    subscribers_.clear();
    idle_.reset();
  }

 private:
  base::SharedMutex mu_;
  std::vector<std::shared_ptr<SubscriberQueue>> subscribers_ BELMORIC_GUARDED_BY(mu_);
  // Shared, so that it can run after the lock is let go while another replaces it.
  std::shared_ptr<const std::function<void()>> idle_ BELMORIC_GUARDED_BY(mu_);
  const std::shared_ptr<WakeChain> sleepers_ = std::make_shared<WakeChain>();
  bool closed_ BELMORIC_GUARDED_BY(mu_) = false;
};

class PubSocket final : public SocketBase {
 public:
  ~PubSocket() override { (void)Close(); }

  base::Result<> Listen(std::string_view address) override {
    return address_.Bind(address, publisher_);
  }

  base::Result<> Send(Message frame) override {
    if (IsClosed()) return base::Fail(ErrClosed);
    return publisher_->Publish(frame);
  }

  base::Result<> Close() override {
    if (!MarkClosed()) return base::Fail(ErrClosed);
    publisher_->Close();
    address_.Release(publisher_.get());
    return {};
  }

  base::Result<> SetIdleHandler(std::function<void()> idle) override {
    if (IsClosed()) return base::Fail(ErrClosed);
    publisher_->SetIdleHandler(std::move(idle));
    return {};
  }

  base::Result<std::size_t> Subscribers() const override { return publisher_->Subscribers(); }

 protected:
  // Frames never wait at the publisher (they go straight into each subscriber's queue), so the
  // write queue length is only checked for a sane value.
  base::Result<> SetProtocolOption(std::string_view name, const OptionValue& value) override {
    if (name != kOptionWriteQueueLength) return base::Fail(ErrNotSupported);
    auto length = IntegerOption(value);
    if (!length) return base::Fail(length.error());
    if (*length < 0) return base::Fail(ErrInvalidValue);
    return {};
  }

 private:
  const std::shared_ptr<Publisher> publisher_ = std::make_shared<Publisher>();
  BoundAddress address_;
};

class SubSocket final : public SocketBase {
 public:
  ~SubSocket() override { (void)Close(); }

  base::Result<> Dial(std::string_view address) override {
    base::MutexLock lock(mu_);
    if (IsClosed()) return base::Fail(ErrClosed);
    if (dialed_) return base::Fail(ErrState);
    auto publisher = FindListener<Publisher>(address, ListenerKind::kPublisher);
    if (!publisher) return base::Fail(publisher.error());
    if (auto attached = (*publisher)->Attach(queue_); !attached) return attached;
    publisher_ = *publisher;
    dialed_ = true;
    return {};
  }

  base::Result<Message> Recv() override {
    if (IsClosed()) return base::Fail(ErrClosed);
    return queue_->Take(RecvDeadline());
  }

  base::Result<> RecvAsync(RecvCallback done) override {
    if (IsClosed()) return base::Fail(ErrClosed);
    return queue_->TakeAsync(std::move(done));
  }

  base::Result<Message> TryRecv() override {
    if (IsClosed()) return base::Fail(ErrClosed);
    // A deadline that has passed already: the queue is looked at once.
    return queue_->Take(base::Monotonic().Now());
  }

  base::Result<std::uint64_t> DroppedFrames() const override { return queue_->Dropped(); }

  base::Result<> Close() override {
    if (!MarkClosed()) return base::Fail(ErrClosed);
    queue_->Close();
    std::shared_ptr<Publisher> publisher;
    {
      base::MutexLock lock(mu_);
      publisher = publisher_.lock();
    }
    // Without our lock: the publisher may tell its owner that it has no subscribers left.
    if (publisher) publisher->Detach(queue_.get());
    return {};
  }

 protected:
  base::Result<> SetProtocolOption(std::string_view name, const OptionValue& value) override {
    if (name == kOptionRecvQueueBytes) {
      auto bytes = IntegerOption(value);
      if (!bytes) return base::Fail(bytes.error());
      if (*bytes <= 0) return base::Fail(ErrInvalidValue);
      queue_->SetByteBudget(static_cast<std::size_t>(*bytes));
      return {};
    }
    if (name != kOptionSubscribe && name != kOptionUnsubscribe) {
      return base::Fail(ErrNotSupported);
    }
    auto prefix = BytesOption(value);
    if (!prefix) return base::Fail(prefix.error());
    if (name == kOptionUnsubscribe) return queue_->Unsubscribe(*prefix);
    queue_->Subscribe(std::move(*prefix));
    return {};
  }

 private:
  const std::shared_ptr<SubscriberQueue> queue_ = std::make_shared<SubscriberQueue>();
  base::Mutex mu_;
  std::weak_ptr<Publisher> publisher_ BELMORIC_GUARDED_BY(mu_);
  bool dialed_ BELMORIC_GUARDED_BY(mu_) = false;
};

}  // namespace

SocketPtr NewPubSocket() {
  return std::make_shared<PubSocket>();
}
SocketPtr NewSubSocket() {
  return std::make_shared<SubSocket>();
}

}  // namespace belmoric::bus::socket
