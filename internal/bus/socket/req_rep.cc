#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/timer.h"
#include "internal/bus/socket/address_book.h"
#include "internal/bus/socket/socket_base.h"

namespace belmoric::bus::socket {
namespace {

// The requesting end of one request socket: where the reply to its current request lands.
class Requester : public std::enable_shared_from_this<Requester> {
 public:
  // Starts a new request; a reply to an earlier one is no longer taken.
  base::Result<std::uint64_t> Begin() {
    base::MutexLock lock(mu_);
    if (peer_closed_) return base::Fail(ErrClosed);
    awaiting_ = ++last_id_;
    reply_.reset();
    settled_.store(peer_closed_ || closed_, std::memory_order_relaxed);
    return awaiting_;
  }

  // Takes the reply only when it answers the request in flight and none came before.
  void Deliver(std::uint64_t id, Message reply) {
    base::MutexLock lock(mu_);
    if (closed_ || id != awaiting_ || reply_) return;
    if (async_) {
      awaiting_ = 0;
      AsyncWait wait = TakeAsyncLocked();
      lock.Unlock();
      std::move(wait).Complete(std::move(reply));
      return;
    }
    reply_.emplace(std::move(reply));
    settled_.store(true, std::memory_order_release);
    lock.Unlock();
    changed_.NotifyAll();
  }

  // As Await, without a thread waiting: `done` gets the reply, ErrClosed, or ErrRecvTimeout at
  // the deadline, on the thread that brings it (the replier's, the clock's), or at once.
  base::Result<> AwaitAsync(const Deadline& deadline, RecvCallback done) {
    base::MutexLock lock(mu_);
    if (awaiting_ == 0 || async_) return base::Fail(ErrState);
    if (closed_ || peer_closed_ || reply_) {
      base::Result<Message> settled = base::Fail(ErrClosed);
      if (!closed_ && reply_) {
        awaiting_ = 0;
        settled_.store(false, std::memory_order_relaxed);
        settled = *std::exchange(reply_, std::nullopt);
      }
      lock.Unlock();
      done(std::move(settled));
      return {};
    }
    async_ = std::move(done);
    if (deadline != kNoDeadline) {
      deadline_ = base::AfterFuncAt(deadline, [weak = weak_from_this(), id = awaiting_] {
        if (auto self = weak.lock()) self->TimedOut(id);
      });
    }
    return {};
  }

  base::Result<Message> Await(const Deadline& deadline) {
    auto started = std::chrono::steady_clock::now();
    spin_.Poll([this] { return settled_.load(std::memory_order_acquire); });
    base::MutexLock lock(mu_);
    if (awaiting_ == 0) return base::Fail(ErrState);
    WaitUntil(changed_, mu_, deadline, [this]() BELMORIC_REQUIRES(mu_) {
      return closed_ || peer_closed_ || reply_.has_value();
    });
    if (closed_) return base::Fail(ErrClosed);
    spin_.Waited(std::chrono::steady_clock::now() - started, reply_.has_value());
    if (reply_) {
      awaiting_ = 0;
      settled_.store(false, std::memory_order_relaxed);
      return *std::exchange(reply_, std::nullopt);
    }
    if (peer_closed_) return base::Fail(ErrClosed);
    return base::Fail(ErrRecvTimeout);
  }

  // False once the socket is closed or has moved on to another request.
  bool Wants(std::uint64_t id) {
    base::MutexLock lock(mu_);
    return !closed_ && id == awaiting_;
  }

  // The reply socket went away: nothing can answer any more.
  void PeerClosed() { Mark(Closed::kPeer); }
  void Close() { Mark(Closed::kThis); }

 private:
  enum class Closed { kThis, kPeer };

  // A wait for the reply without a thread, taken off under the lock and completed once it is let
  // go; its time-out no longer runs.
  struct AsyncWait {
    RecvCallback done;
    base::Timer deadline;

    void Complete(base::Result<Message> result) && {
      deadline.Stop();
      done(std::move(result));
    }
  };

  void Mark(Closed which) {
    base::MutexLock lock(mu_);
    (which == Closed::kPeer ? peer_closed_ : closed_) = true;
    settled_.store(true, std::memory_order_release);
    if (async_) {
      AsyncWait wait = TakeAsyncLocked();
      lock.Unlock();
      std::move(wait).Complete(base::Fail(ErrClosed));
      return;
    }
    lock.Unlock();
    changed_.NotifyAll();
  }

  void TimedOut(std::uint64_t id) {
    base::MutexLock lock(mu_);
    if (!async_ || id != awaiting_) return;
    AsyncWait wait = TakeAsyncLocked();
    lock.Unlock();
    std::move(wait).Complete(base::Fail(ErrRecvTimeout));
  }

  AsyncWait TakeAsyncLocked() BELMORIC_REQUIRES(mu_) {
    return AsyncWait{std::exchange(async_, nullptr), std::move(deadline_)};
  }

  base::Mutex mu_;
  base::CondVar changed_;
  std::uint64_t last_id_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::uint64_t awaiting_ BELMORIC_GUARDED_BY(mu_) = 0;  // 0: no request in flight
  std::optional<Message> reply_ BELMORIC_GUARDED_BY(mu_);
  bool closed_ BELMORIC_GUARDED_BY(mu_) = false;
  bool peer_closed_ BELMORIC_GUARDED_BY(mu_) = false;
  // A reply or a close has come, for an Await that polls without the lock.
  std::atomic<bool> settled_{false};
  // Set while the reply is awaited without a thread.
  RecvCallback async_ BELMORIC_GUARDED_BY(mu_);
  base::Timer deadline_ BELMORIC_GUARDED_BY(mu_);  // ends that wait at its deadline
  base::AdaptiveSpin spin_;
};

// One request as the reply side holds it, with the way back to its sender.
struct Request {
  Message body;
  std::weak_ptr<Requester> from;
  std::uint64_t id = 0;
};

class Replier;

constexpr std::size_t kDefaultBacklogLength = 1024;

// The state of one reply context, guarded by the lock of its Replier, which the state knows as
// `guard` and the Replier as its own mu_. The analysis cannot tell that they are one: the Replier
// holds mu_ under both names (ReplierLock), or asserts the context's name for each context on its
// list of waiters.
struct ContextState {
  explicit ContextState(base::Mutex& replier_lock) : guard(replier_lock) {}

  base::Mutex& guard;
  base::CondVar handed_over;
  // Handed to this context while it waited.
  std::optional<Request> incoming BELMORIC_GUARDED_BY(guard);
  // Received, not yet answered.
  std::optional<Request> current BELMORIC_GUARDED_BY(guard);
  // Set while it waits without a thread.
  RecvCallback async BELMORIC_GUARDED_BY(guard);
  bool waiting BELMORIC_GUARDED_BY(guard) = false;
  bool closed BELMORIC_GUARDED_BY(guard) = false;
};

// Holds a Replier's lock for its lifetime, under the Replier's name for it and under the one of
// `context`, a context of that Replier.
class BELMORIC_SCOPED_CAPABILITY ReplierLock {
 public:
  ReplierLock(base::Mutex& replier_lock, const ContextState& context)
      BELMORIC_ACQUIRE(replier_lock, context.guard)
      : lock_(replier_lock) {
    context.guard.AssertHeld();
  }
  ~ReplierLock() BELMORIC_RELEASE() = default;
  ReplierLock(const ReplierLock&) = delete;
  ReplierLock& operator=(const ReplierLock&) = delete;

 private:
  base::MutexLock lock_;
};

// A request handed to a context that waits without a thread: completed once the lock is let go.
struct Handoff {
  RecvCallback done;
  Message body;

  void Complete() && { std::exchange(done, nullptr)(std::move(body)); }
};

// The listening side of a reply socket: requests that no context waits for queue here, and each
// goes to exactly one context.
class Replier final : public Listener {
 public:
  Replier() : Listener(ListenerKind::kReply) {}

  // The lock that guards the state of this replier's contexts.
  base::Mutex& ContextGuard() BELMORIC_RETURN_CAPABILITY(mu_) { return mu_; }

  base::Result<> Attach(const std::shared_ptr<Requester>& requester) {
    base::MutexLock lock(mu_);
    if (closed_) return base::Fail(ErrConnectionRefused);
    std::erase_if(requesters_, [](const auto& weak) { return weak.expired(); });
    requesters_.push_back(requester);
    return {};
  }

  void SetBacklogLength(std::size_t length) {
    base::MutexLock lock(mu_);
    backlog_length_ = length;
  }

  // A request that finds the backlog full fails at once, rather than wait behind requests that
  // may never be served in time.
  base::Result<> Submit(Request request) {
    std::optional<Handoff> handoff;
    {
      base::MutexLock lock(mu_);
      if (closed_) return base::Fail(ErrClosed);
      if (waiting_.empty() && pending_.size() >= backlog_length_) {
        std::erase_if(pending_, [](const Request& queued) { return !Wanted(queued); });
        if (pending_.size() >= backlog_length_) return base::Fail(ErrBacklogFull);
      }
      handoff = DispatchLocked(std::move(request));
    }
    if (handoff) std::move(*handoff).Complete();
    return {};
  }

  base::Result<Message> Receive(ContextState& context) {
    ReplierLock lock(mu_, context);
    if (context.waiting) return base::Fail(ErrState);
    context.current.reset();
    for (;;) {
      if (closed_ || context.closed) return base::Fail(ErrClosed);
      std::optional<Request> request = std::exchange(context.incoming, std::nullopt);
      if (!request) request = NextPendingLocked();
      if (request) {
        if (Wanted(*request)) {
          Message body = request->body;
          context.current.emplace(std::move(*request));
          return body;
        }
        continue;
      }
      context.waiting = true;
      waiting_.push_back(&context);
      context.handed_over.Wait(mu_, [&]() BELMORIC_REQUIRES(mu_, context.guard) {
        return closed_ || context.closed || context.incoming.has_value();
      });
      StopWaitingLocked(context);
    }
  }

  base::Result<> ReceiveAsync(ContextState& context, RecvCallback done) {
    Message body;
    {
      ReplierLock lock(mu_, context);
      if (closed_ || context.closed) return base::Fail(ErrClosed);
      if (context.waiting) return base::Fail(ErrState);
      context.current.reset();
      std::optional<Request> request;
      while ((request = NextPendingLocked()) && !Wanted(*request)) {
      }
      if (!request) {
        context.async = std::move(done);
        context.waiting = true;
        waiting_.push_back(&context);
        return {};
      }
      body = request->body;
      context.current.emplace(std::move(*request));
    }
    done(std::move(body));
    return {};
  }

  base::Result<> Reply(ContextState& context, Message reply) {
    std::optional<Request> request;
    {
      ReplierLock lock(mu_, context);
      if (closed_ || context.closed) return base::Fail(ErrClosed);
      if (!context.current) return base::Fail(ErrState);
      request = std::exchange(context.current, std::nullopt);
    }
    // A sender that has gone away simply gets nothing.
    if (auto requester = request->from.lock()) requester->Deliver(request->id, std::move(reply));
    return {};
  }

  base::Result<> CloseContext(ContextState& context) {
    std::optional<Handoff> handoff;
    RecvCallback abandoned;
    {
      ReplierLock lock(mu_, context);
      if (context.closed) return base::Fail(ErrClosed);
      context.closed = true;
      context.current.reset();
      abandoned = StopWaitingLocked(context);
      // A request handed over but not yet taken goes to another context instead.
      if (context.incoming && !closed_) handoff = DispatchLocked(std::move(*context.incoming));
      context.incoming.reset();
    }
    context.handed_over.NotifyAll();
    if (abandoned) abandoned(base::Fail(ErrClosed));
    if (handoff) std::move(*handoff).Complete();
    return {};
  }

  void Close() {
    std::vector<std::weak_ptr<Requester>> requesters;
    std::vector<RecvCallback> abandoned;
    {
      base::MutexLock lock(mu_);
      closed_ = true;
      pending_.clear();
      // A context waiting on a thread stays on the list until it has left its wait.
      std::deque<ContextState*> still_waiting;
      for (ContextState* context : waiting_) {
        context->guard.AssertHeld();
        if (context->async) {
          abandoned.push_back(std::exchange(context->async, nullptr));
          context->waiting = false;
        } else {
          context->handed_over.NotifyAll();
          still_waiting.push_back(context);
        }
      }
      waiting_.swap(still_waiting);
      requesters.swap(requesters_);
    }
    for (auto& done : abandoned)
      done(base::Fail(ErrClosed));
    for (const auto& weak : requesters) {
      if (auto requester = weak.lock()) requester->PeerClosed();
    }
  }

 private:
  // Hands the request to the context that has waited longest, or queues it. A context waiting
  // without a thread takes it as its current request; its callback is the caller's to complete.
  std::optional<Handoff> DispatchLocked(Request request) BELMORIC_REQUIRES(mu_) {
    if (waiting_.empty()) {
      pending_.push_back(std::move(request));
      return std::nullopt;
    }
    ContextState* context = waiting_.front();
    context->guard.AssertHeld();
    RecvCallback done = StopWaitingLocked(*context);
    if (done) {
      Message body = request.body;
      context->current.emplace(std::move(request));
      return Handoff{std::move(done), std::move(body)};
    }
    context->incoming.emplace(std::move(request));
    context->handed_over.NotifyOne();
    return std::nullopt;
  }

  std::optional<Request> NextPendingLocked() BELMORIC_REQUIRES(mu_) {
    if (pending_.empty()) return std::nullopt;
    Request request = std::move(pending_.front());
    pending_.pop_front();
    return request;
  }

  // Returns the callback of a context that waited without a thread.
  RecvCallback StopWaitingLocked(ContextState& context) BELMORIC_REQUIRES(mu_, context.guard) {
    if (!context.waiting) return nullptr;
    std::erase(waiting_, &context);
    context.waiting = false;
    return std::exchange(context.async, nullptr);
  }

  // A request whose sender has closed its socket or moved on is dropped unanswered: nobody would
  // take the reply.
  static bool Wanted(const Request& request) {
    auto requester = request.from.lock();
    return requester && requester->Wants(request.id);
  }

  base::Mutex mu_;
  std::deque<Request> pending_ BELMORIC_GUARDED_BY(mu_);
  std::deque<ContextState*> waiting_ BELMORIC_GUARDED_BY(mu_);
  std::vector<std::weak_ptr<Requester>> requesters_ BELMORIC_GUARDED_BY(mu_);
  std::size_t backlog_length_ BELMORIC_GUARDED_BY(mu_) = kDefaultBacklogLength;
  bool closed_ BELMORIC_GUARDED_BY(mu_) = false;
};

class ReplyContext final : public SocketContext {
 public:
  explicit ReplyContext(std::shared_ptr<Replier> replier)
      : replier_(std::move(replier)), state_(replier_->ContextGuard()) {}
  ~ReplyContext() override { (void)Close(); }

  base::Result<Message> Recv() override { return replier_->Receive(state_); }
  base::Result<> RecvAsync(RecvCallback done) override {
    return replier_->ReceiveAsync(state_, std::move(done));
  }
  base::Result<> Send(Message reply) override { return replier_->Reply(state_, std::move(reply)); }
  base::Result<> Close() override { return replier_->CloseContext(state_); }

 private:
  const std::shared_ptr<Replier> replier_;
  ContextState state_;
};

class RepSocket final : public SocketBase {
 public:
  ~RepSocket() override { (void)Close(); }

  base::Result<> Listen(std::string_view address) override {
    return address_.Bind(address, replier_);
  }

  base::Result<SocketContextPtr> OpenContext() override {
    if (IsClosed()) return base::Fail(ErrClosed);
    return std::make_shared<ReplyContext>(replier_);
  }

  base::Result<> Close() override {
    if (!MarkClosed()) return base::Fail(ErrClosed);
    replier_->Close();
    address_.Release(replier_.get());
    return {};
  }

 protected:
  base::Result<> SetProtocolOption(std::string_view name, const OptionValue& value) override {
    if (name != kOptionBacklogLength) return base::Fail(ErrNotSupported);
    auto length = IntegerOption(value);
    if (!length) return base::Fail(length.error());
    if (*length <= 0) return base::Fail(ErrInvalidValue);
    replier_->SetBacklogLength(static_cast<std::size_t>(*length));
    return {};
  }

 private:
  const std::shared_ptr<Replier> replier_ = std::make_shared<Replier>();
  BoundAddress address_;
};

class ReqSocket final : public SocketBase {
 public:
  ~ReqSocket() override { (void)Close(); }

  base::Result<> Dial(std::string_view address) override {
    base::MutexLock lock(mu_);
    if (IsClosed()) return base::Fail(ErrClosed);
    if (replier_) return base::Fail(ErrState);
    auto replier = FindListener<Replier>(address, ListenerKind::kReply);
    if (!replier) return base::Fail(replier.error());
    if (auto attached = (*replier)->Attach(requester_); !attached) return attached;
    replier_ = *replier;
    return {};
  }

  // The request is handed over once and never sent again, however long its reply takes.
  base::Result<> Send(Message request) override {
    std::shared_ptr<Replier> replier;
    {
      base::MutexLock lock(mu_);
      if (IsClosed()) return base::Fail(ErrClosed);
      if (!replier_) return base::Fail(ErrState);
      replier = replier_;
    }
    auto id = requester_->Begin();
    if (!id) return base::Fail(id.error());
    return replier->Submit(Request{std::move(request), requester_, *id});
  }

  base::Result<Message> Recv() override {
    if (IsClosed()) return base::Fail(ErrClosed);
    return requester_->Await(RecvDeadline());
  }

  base::Result<> RecvAsync(RecvCallback done) override {
    if (IsClosed()) return base::Fail(ErrClosed);
    return requester_->AwaitAsync(RecvDeadline(), std::move(done));
  }

  base::Result<> Close() override {
    if (!MarkClosed()) return base::Fail(ErrClosed);
    requester_->Close();
    return {};
  }

 private:
  const std::shared_ptr<Requester> requester_ = std::make_shared<Requester>();
  base::Mutex mu_;
  std::shared_ptr<Replier> replier_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace

SocketPtr NewReqSocket() {
  return std::make_shared<ReqSocket>();
}
SocketPtr NewRepSocket() {
  return std::make_shared<RepSocket>();
}

}  // namespace belmoric::bus::socket
