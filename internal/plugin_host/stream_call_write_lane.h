#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/one_shot.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::plugin_host {

// The options of the queued write at the front of `queued` messages, of which the front one has
// `front_size` bytes: the buffer hint when it is small and more follow it.
grpc::WriteOptions QueuedWriteOptions(std::size_t queued, std::size_t front_size);

// The writes of one streaming call: single writes the caller waits for one at a time, or a queue
// whose writes start one another. The lane keeps each message until the transport lets go of it,
// also of a write the caller gave up on. Once the lane is closed (the call is finishing) nothing
// more starts; a write in flight then still completes.
//
// mu_ guards all of it. gRPC's write completions take it, so nothing that can block runs under it
// (the waits for room and for the queue's end release it); the transport's write starts under it,
// so that none starts after the close. WhenRoom's callback runs without it. No other lock is taken
// under it.
template <class Out>
class WriteLane {
 public:
  using Completion = base::OneShot<bool>;
  // Starts the transport's write of a message the lane holds; it completes in WriteDone.
  using StartWriteFn = std::function<void(const Out*, grpc::WriteOptions)>;

  explicit WriteLane(StartWriteFn start) : start_(std::move(start)) {}
  // gRPC may deliver the last completion on one of its threads and the call's end, after which
  // the lane goes, on another, ordered inside the library where the thread checker cannot see it;
  // the lock orders the completion's writes before the lane goes for the checker as well.
  ~WriteLane() { base::MutexLock lock(mu_); }
  WriteLane(const WriteLane&) = delete;
  WriteLane& operator=(const WriteLane&) = delete;

  // Starts writing `message`. The completion receives true once the transport took it and false
  // when the call ended first. Null when the lane is closed or a write is still in flight.
  std::shared_ptr<Completion> StartWrite(Out message) {
    base::MutexLock lock(mu_);
    if (closed_ || write_done_) return nullptr;
    out_ = std::move(message);
    write_done_ = std::make_shared<Completion>();
    start_(&out_, grpc::WriteOptions());
    return write_done_;
  }

  // Queues `message`, of `size` bytes, behind the writes that have not completed yet. Each queued
  // write starts from the completion of the one before it, on the thread that completed it, so that
  // a run of messages costs no hand-over between threads per message; a small message with more
  // queued behind it carries the buffer hint, so that the transport coalesces the run into fewer
  // writes.
  // Waits while `limit_bytes` are queued already (one message is always let in). False once the
  // lane is closed or a queued write failed; what was queued then is dropped. Not to be mixed
  // with StartWrite on one lane.
  bool Enqueue(Out message, std::size_t size, std::size_t limit_bytes) {
    base::MutexLock lock(mu_);
    room_.Wait(mu_, [&]() BELMORIC_REQUIRES(mu_) { return hasRoomLocked(limit_bytes); });
    return queueLocked(std::move(message), size);
  }

  // As Enqueue, never waiting, for a thread that must not block: `message` joins the queue
  // whatever is queued already, so the caller keeps to the limit itself (WhenRoom).
  bool EnqueueNow(Out message, std::size_t size) {
    base::MutexLock lock(mu_);
    return queueLocked(std::move(message), size);
  }

  // True when Enqueue would let a message in at once, or refuse it: less than `limit_bytes` are
  // queued, or the lane is closed or a queued write failed. Otherwise false, and `ready` runs
  // once that changes, on the thread that completed the write or closed the lane, without the
  // lane's lock; it must not block. One at a time.
  bool WhenRoom(std::size_t limit_bytes, std::function<void()> ready) {
    base::MutexLock lock(mu_);
    if (hasRoomLocked(limit_bytes)) return true;
    room_limit_ = limit_bytes;
    room_ready_ = std::move(ready);
    return false;
  }

  // Waits until every queued message has been written or dropped: false when a write failed.
  // Once the lane is closed what waits behind the write in flight is dropped, so Flush then tells
  // how that write ended.
  bool Flush() {
    base::MutexLock lock(mu_);
    room_.Wait(mu_, [&]() BELMORIC_REQUIRES(mu_) { return queue_failed_ || queued_.empty(); });
    return !queue_failed_;
  }

  // The transport completed the write in flight: `ok` when it took the message.
  void WriteDone(bool ok) {
    std::shared_ptr<Completion> completion;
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

  // The call is finishing: nothing starts from now on, and whoever waits for room or for the
  // queue's end is let go. Returns WhenRoom's callback, for the caller to run once the call's
  // status is on its way.
  [[nodiscard]] std::function<void()> Close() {
    base::MutexLock lock(mu_);
    closed_ = true;
    room_.NotifyAll();
    return std::exchange(room_ready_, nullptr);
  }

 private:
  // The messages of Enqueue, the front one in flight.
  struct QueuedWrite {
    Out message;
    std::size_t size;
  };

  bool hasRoomLocked(std::size_t limit_bytes) const BELMORIC_REQUIRES(mu_) {
    return closed_ || queue_failed_ || queued_.empty() || queued_bytes_ < limit_bytes;
  }

  bool queueLocked(Out message, std::size_t size) BELMORIC_REQUIRES(mu_) {
    if (closed_ || queue_failed_) return false;
    queued_bytes_ += size;
    queued_.push_back(QueuedWrite{std::move(message), size});
    // A write is in flight exactly when the queue held a message already.
    if (queued_.size() == 1) startQueuedWrite();
    return true;
  }

  // The front of the queue is in flight.
  void startQueuedWrite() BELMORIC_REQUIRES(mu_) {
    start_(&queued_.front().message, QueuedWriteOptions(queued_.size(), queued_.front().size));
  }

  // The front of the queue completed; the next one starts unless the lane is closed.
  void queuedWriteDone(bool ok) BELMORIC_REQUIRES(mu_) {
    queued_bytes_ -= queued_.front().size;
    queued_.pop_front();
    if (!ok) queue_failed_ = true;
    if (queue_failed_ || closed_) {
      queued_.clear();
      queued_bytes_ = 0;
    } else if (!queued_.empty()) {
      startQueuedWrite();
    }
    room_.NotifyAll();
  }

  const StartWriteFn start_;
  base::Mutex mu_;
  base::CondVar room_;
  bool closed_ BELMORIC_GUARDED_BY(mu_) = false;
  // The single write: its message and its completion, while it is in flight.
  Out out_ BELMORIC_GUARDED_BY(mu_);
  std::shared_ptr<Completion> write_done_ BELMORIC_GUARDED_BY(mu_);
  // A deque, so that the message in flight keeps its place while more are queued.
  std::deque<QueuedWrite> queued_ BELMORIC_GUARDED_BY(mu_);
  std::size_t queued_bytes_ BELMORIC_GUARDED_BY(mu_) = 0;
  bool queue_failed_ BELMORIC_GUARDED_BY(mu_) = false;
  // WhenRoom's caller, and the limit it waits to get below.
  std::function<void()> room_ready_ BELMORIC_GUARDED_BY(mu_);
  std::size_t room_limit_ BELMORIC_GUARDED_BY(mu_) = 0;
};

}  // namespace belmoric::plugin_host
