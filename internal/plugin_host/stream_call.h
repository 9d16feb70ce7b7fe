#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/one_shot.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/timer.h"

namespace belmoric::plugin_host {

// One streaming call served by a gRPC callback reactor and driven from threads of our own: every
// operation is started here and its completion is delivered to a OneShot the caller waits on, so
// no thread of the gRPC server ever blocks. Once Finish is called nothing more is started. The
// reactor deletes itself when gRPC reports the call done; this object lives on for its holders,
// and keeps the message of a write the caller gave up on until the transport lets go of it.
//
// `In` is the type read from the plugin, or void for a call that only writes.
//
// mu_ guards the state of the call's writes and reads; gRPC's completions take it, so nothing that
// can wait runs under it, and the callbacks handed in (WhenRoom's, the read bypass) run without
// it. Start sets the reactor before the call is shared and nothing changes it after.
template <class In, class Out>
class StreamCall : public std::enable_shared_from_this<StreamCall<In, Out>> {
 public:
  using ReactorBase = std::conditional_t<std::is_void_v<In>, grpc::ServerWriteReactor<Out>,
                                         grpc::ServerBidiReactor<In, Out>>;
  using WriteCompletion = base::OneShot<bool>;

  // The call and the reactor to hand back to gRPC. `reset_grace` bounds how long a finished call
  // may stay open because the plugin does not read what is still being written; after it the
  // call is cancelled. The reactor keeps `owner` (the service) alive until gRPC is done with the
  // call; the call object itself does not, so that a task holding it never owns the service.
  static std::pair<std::shared_ptr<StreamCall>, ReactorBase*> Start(
      grpc::CallbackServerContext* context, std::chrono::nanoseconds reset_grace,
      std::shared_ptr<const void> owner) {
    auto call = std::shared_ptr<StreamCall>(new StreamCall(context, reset_grace));
    ReactorBase* reactor;
    if constexpr (std::is_void_v<In>) {
      reactor = new WriteReactor(call, std::move(owner));
    } else {
      reactor = new BidiReactor(call, std::move(owner));
    }
    call->reactor_ = reactor;
    return {call, reactor};
  }

  // Starts writing `message`. The completion receives true once the transport took it and false
  // when the call ended first. Null when the call is finishing or a write is still in flight.
  std::shared_ptr<WriteCompletion> StartWrite(Out message) {
    base::MutexLock lock(mu_);
    if (finishing_ || write_done_) return nullptr;
    out_ = std::move(message);
    write_done_ = std::make_shared<WriteCompletion>();
    reactor_->StartWrite(&out_);
    return write_done_;
  }

  // Queues `message`, of `size` bytes, behind the writes that have not completed yet. Each queued
  // write starts from the completion of the one before it, on the thread that completed it, so that
  // a run of messages costs no hand-over between threads per message; a small message with more
  // queued behind it carries the buffer hint, so that the transport coalesces the run into fewer
  // writes.
  // Waits while `limit_bytes` are queued already (one message is always let in). False once the
  // call is finishing or a queued write failed; what was queued then is dropped. Not to be mixed
  // with StartWrite on one call.
  bool Enqueue(Out message, std::size_t size, std::size_t limit_bytes) {
    base::MutexLock lock(mu_);
    queue_room_.Wait(mu_, [&]() BELMORIC_REQUIRES(mu_) { return hasRoomLocked(limit_bytes); });
    if (finishing_ || queue_failed_) return false;
    queued_bytes_ += size;
    queued_.push_back(QueuedWrite{std::move(message), size});
    // A write is in flight exactly when the queue held a message already.
    if (queued_.size() == 1) startQueuedWrite();
    return true;
  }

  // As Enqueue, never waiting, for a thread that must not block: `message` joins the queue
  // whatever is queued already, so the caller keeps to the limit itself (WhenRoom).
  bool EnqueueNow(Out message, std::size_t size) {
    base::MutexLock lock(mu_);
    if (finishing_ || queue_failed_) return false;
    queued_bytes_ += size;
    queued_.push_back(QueuedWrite{std::move(message), size});
    if (queued_.size() == 1) startQueuedWrite();
    return true;
  }

  // True when Enqueue would let a message in at once, or refuse it: less than `limit_bytes` are
  // queued, or the call is finishing or a queued write failed. Otherwise false, and `ready` runs
  // once that changes, on the thread that completed the write or finished the call, without the
  // call's lock; it must not block. One at a time.
  bool WhenRoom(std::size_t limit_bytes, std::function<void()> ready) {
    base::MutexLock lock(mu_);
    if (hasRoomLocked(limit_bytes)) return true;
    room_limit_ = limit_bytes;
    room_ready_ = std::move(ready);
    return false;
  }

  // Waits until every queued message has been written: false when a write failed or the call
  // finished first.
  bool Flush() {
    base::MutexLock lock(mu_);
    queue_room_.Wait(mu_,
                     [&]() BELMORIC_REQUIRES(mu_) { return queue_failed_ || queued_.empty(); });
    return !queue_failed_;
  }

  // Starts reading the next message. The completion receives it, or nothing once the plugin
  // closed its side or the call ended. Null when the call is finishing or a read is in flight.
  template <class T = In>
  requires(!std::is_void_v<T>) std::shared_ptr<base::OneShot<std::optional<T>>> StartRead() {
    base::MutexLock lock(mu_);
    if (finishing_ || read_done_) return nullptr;
    read_done_ = std::make_shared<base::OneShot<std::optional<T>>>();
    reactor_->StartRead(&in_);
    return read_done_;
  }

  // Offers each message read ahead to `take` first, as long as a caller waits in NextRead with
  // nothing read before it left to take: a message `take` accepts (returns true) goes on from the
  // thread that read it, with no hand-over to the caller; one it declines is queued for NextRead
  // as usual, so the order holds. `take` runs on a gRPC thread, without the call's lock, while the
  // caller of NextRead waits (what that caller keeps alive lives on); it must not block. Set or
  // clear it from the thread that calls NextRead, outside NextRead: a bypass under way keeps that
  // caller inside, so none is running then.
  template <class T = In>
  requires(!std::is_void_v<T>) void SetReadBypass(std::function<bool(T&)> take) {
    base::MutexLock lock(mu_);
    read_bypass_ = std::move(take);
  }

  // The next message from the plugin, read ahead: each completed read starts the next one at once,
  // on the thread that completed it, while less than `limit_bytes` wait to be taken, so that a run
  // of messages costs no hand-over between threads per message, and a caller that falls behind
  // stops the reading (and so the plugin). Empty once the plugin closed its side or the call
  // ended, and when the call is finishing with nothing read. Not to be mixed with StartRead.
  template <class T = In>
  requires(!std::is_void_v<T>) std::optional<T> NextRead(std::size_t limit_bytes) {
    base::MutexLock lock(mu_);
    read_ahead_limit_ = limit_bytes;
    maybeStartReadAhead();
    reader_waiting_ = true;
    read_ready_.Wait(mu_, [&]() BELMORIC_REQUIRES(mu_) {
      return !read_ahead_.empty() || read_ahead_end_ || (finishing_ && !read_ahead_active_);
    });
    reader_waiting_ = false;
    if (read_ahead_.empty()) return std::nullopt;
    std::optional<T> message(std::move(read_ahead_.front()));
    read_ahead_.pop_front();
    read_ahead_bytes_ -= message->ByteSizeLong();
    maybeStartReadAhead();
    return message;
  }

  // Sends the status and ends the call; only the first call has an effect.
  void Finish(grpc::Status status) {
    std::function<void()> room_ready;
    {
      base::MutexLock lock(mu_);
      if (finishing_) return;
      finishing_ = true;
      queue_room_.NotifyAll();
      read_ready_.NotifyAll();
      room_ready = std::exchange(room_ready_, nullptr);
      reactor_->Finish(std::move(status));
      std::weak_ptr<StreamCall> weak = this->weak_from_this();
      reset_timer_ = base::AfterFunc(reset_grace_, [weak] {
        if (auto call = weak.lock()) call->CancelIfOpen();
      });
    }
    if (room_ready) room_ready();
  }

  bool Finishing() const {
    base::MutexLock lock(mu_);
    return finishing_;
  }

  // Closed when the call was cancelled: the plugin went away, or the call was reset.
  const base::Signal& Cancelled() const { return cancelled_; }
  // Closed when gRPC is done with the call.
  const base::Signal& Done() const { return done_; }

 private:
  template <class Base>
  class ReactorCommon : public Base {
   public:
    ReactorCommon(std::shared_ptr<StreamCall> call, std::shared_ptr<const void> owner)
        : call_(std::move(call)), owner_(std::move(owner)) {}
    void OnWriteDone(bool ok) override { call_->WriteDone(ok); }
    void OnCancel() override { call_->cancelled_.Close(); }
    void OnDone() override {
      call_->CallDone();
      delete this;
    }

   protected:
    std::shared_ptr<StreamCall> call_;

   private:
    std::shared_ptr<const void> owner_;
  };

  class WriteReactor final : public ReactorCommon<grpc::ServerWriteReactor<Out>> {
   public:
    using ReactorCommon<grpc::ServerWriteReactor<Out>>::ReactorCommon;
  };

  template <class T>
  class BidiReactorFor final : public ReactorCommon<grpc::ServerBidiReactor<T, Out>> {
   public:
    using ReactorCommon<grpc::ServerBidiReactor<T, Out>>::ReactorCommon;
    void OnReadDone(bool ok) override { this->call_->ReadDone(ok); }
  };
  using BidiReactor = BidiReactorFor<std::conditional_t<std::is_void_v<In>, int, In>>;

  // What a read lands in; unused by a call that only writes.
  using InSlot = std::conditional_t<std::is_void_v<In>, char, In>;
  using ReadCompletion = base::OneShot<std::optional<InSlot>>;

  StreamCall(grpc::CallbackServerContext* context, std::chrono::nanoseconds reset_grace)
      : context_(context), reset_grace_(reset_grace) {}

  void WriteDone(bool ok) {
    std::shared_ptr<WriteCompletion> completion;
    std::function<void()> room_ready;
    {
      base::MutexLock lock(mu_);
      if (!queued_.empty()) {
        queuedWriteDone(ok);
        if (room_ready_ && hasRoomLocked(room_limit_)) room_ready = std::exchange(room_ready_, {});
      } else {
        completion = std::exchange(write_done_, nullptr);
      }
    }
    if (room_ready) room_ready();
    if (completion) completion->TryPut(ok);
  }

  bool hasRoomLocked(std::size_t limit_bytes) const BELMORIC_REQUIRES(mu_) {
    return finishing_ || queue_failed_ || queued_.empty() || queued_bytes_ < limit_bytes;
  }

  // The front of the queue is in flight.
  void startQueuedWrite() BELMORIC_REQUIRES(mu_) {
    // Only small messages gain from waiting for company: a large one fills a transport write by
    // itself, and holding it back only delays the reader.
    constexpr std::size_t kCoalescedBelow = 16 * 1024;
    grpc::WriteOptions options;
    if (queued_.size() > 1 && queued_.front().size < kCoalescedBelow) options.set_buffer_hint();
    reactor_->StartWrite(&queued_.front().message, options);
  }

  // The front of the queue completed; the next one starts unless the call is over.
  void queuedWriteDone(bool ok) BELMORIC_REQUIRES(mu_) {
    queued_bytes_ -= queued_.front().size;
    queued_.pop_front();
    if (!ok) queue_failed_ = true;
    if (queue_failed_ || finishing_) {
      queued_.clear();
      queued_bytes_ = 0;
    } else if (!queued_.empty()) {
      startQueuedWrite();
    }
    queue_room_.NotifyAll();
  }

  void ReadDone(bool ok) {
    std::shared_ptr<ReadCompletion> completion;
    std::optional<InSlot> message;
    {
      base::MutexLock lock(mu_);
      if (read_ahead_active_) {
        readAheadDone(ok);
        return;
      }
      completion = std::exchange(read_done_, nullptr);
      if (ok) message.emplace(std::move(in_));
    }
    if (completion) completion->TryPut(std::move(message));
  }

  // Reads the next message unless one is in flight, the plugin's side has ended, the call is
  // finishing or enough is waiting.
  void maybeStartReadAhead() BELMORIC_REQUIRES(mu_) {
    if (read_ahead_active_ || read_ahead_end_ || finishing_) return;
    if (read_ahead_bytes_ >= read_ahead_limit_) return;
    read_ahead_active_ = true;
    reactor_->StartRead(&in_);
  }

  // The read stays in flight for the bypass, which runs without mu_, so that nothing read after
  // this message can overtake it and NextRead goes on waiting for it.
  void readAheadDone(bool ok) BELMORIC_REQUIRES(mu_) {
    if (!ok) {
      read_ahead_active_ = false;
      read_ahead_end_ = true;
      read_ready_.NotifyAll();
      return;
    }
    InSlot message = std::move(in_);
    bool taken = false;
    if (read_bypass_ && reader_waiting_ && read_ahead_.empty()) {
      // NextRead's caller, who alone sets the bypass, stays inside until this read has ended.
      const std::function<bool(InSlot&)>* take = &read_bypass_;
      base::MutexUnlock unlocked(mu_);
      taken = (*take)(message);
    }
    read_ahead_active_ = false;
    if (!taken) {
      if constexpr (requires { message.ByteSizeLong(); }) {
        read_ahead_bytes_ += message.ByteSizeLong();
      }
      read_ahead_.push_back(std::move(message));
    }
    maybeStartReadAhead();
    // A message the bypass took leaves the reader nothing new, unless the call began finishing
    // meanwhile: NextRead waited for this read to end before reporting that.
    if (!taken || finishing_) read_ready_.NotifyAll();
  }

  void CallDone() {
    {
      base::MutexLock lock(mu_);
      call_done_ = true;
    }
    done_.Close();
  }

  void CancelIfOpen() {
    base::MutexLock lock(mu_);
    if (!call_done_) context_->TryCancel();
  }

  mutable base::Mutex mu_;
  // Valid until the call is done; used only under mu_ after that could happen.
  grpc::CallbackServerContext* const context_;
  ReactorBase* reactor_ = nullptr;
  const std::chrono::nanoseconds reset_grace_;
  bool finishing_ BELMORIC_GUARDED_BY(mu_) = false;
  bool call_done_ BELMORIC_GUARDED_BY(mu_) = false;
  Out out_ BELMORIC_GUARDED_BY(mu_);
  // The messages of Enqueue, the front one in flight; a deque, so that it keeps its place while
  // more are queued.
  struct QueuedWrite {
    Out message;
    std::size_t size;
  };
  std::deque<QueuedWrite> queued_ BELMORIC_GUARDED_BY(mu_);
  std::size_t queued_bytes_ BELMORIC_GUARDED_BY(mu_) = 0;
  bool queue_failed_ BELMORIC_GUARDED_BY(mu_) = false;
  base::CondVar queue_room_;
  // WhenRoom's caller, and the limit it waits to get below.
  std::function<void()> room_ready_ BELMORIC_GUARDED_BY(mu_);
  std::size_t room_limit_ BELMORIC_GUARDED_BY(mu_) = 0;
  InSlot in_ BELMORIC_GUARDED_BY(mu_) = {};
  // The messages of NextRead that wait to be taken, and whether a read of its is in flight.
  std::deque<InSlot> read_ahead_ BELMORIC_GUARDED_BY(mu_);
  std::size_t read_ahead_bytes_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::size_t read_ahead_limit_ BELMORIC_GUARDED_BY(mu_) = 0;
  bool read_ahead_active_ BELMORIC_GUARDED_BY(mu_) = false;
  bool read_ahead_end_ BELMORIC_GUARDED_BY(mu_) = false;
  // Whether a caller waits in NextRead, and what is offered each message first.
  bool reader_waiting_ BELMORIC_GUARDED_BY(mu_) = false;
  std::function<bool(InSlot&)> read_bypass_ BELMORIC_GUARDED_BY(mu_);
  base::CondVar read_ready_;
  std::shared_ptr<WriteCompletion> write_done_ BELMORIC_GUARDED_BY(mu_);
  std::shared_ptr<ReadCompletion> read_done_ BELMORIC_GUARDED_BY(mu_);
  base::Signal cancelled_;
  base::Signal done_;
  base::Timer reset_timer_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::plugin_host
