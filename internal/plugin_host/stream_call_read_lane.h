#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/one_shot.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::plugin_host {

// The reads of one streaming call: single reads the caller waits for one at a time, or reads
// ahead of a caller that takes the messages in order, with a bypass that hands a message on from
// the thread that read it. Once the lane is closed (the call is finishing) no read starts; a read
// in flight then still completes.
//
// mu_ guards all of it. gRPC's read completions take it, so nothing that can block runs under it
// (NextRead's wait releases it); the transport's read starts under it, so that none starts after
// the close. The bypass runs without it. No other lock is taken under it.
template <class In>
class ReadLane {
 public:
  using Completion = base::OneShot<std::optional<In>>;
  // Starts the transport's read into a slot of the lane's; it completes in ReadDone.
  using StartReadFn = std::function<void(In*)>;

  explicit ReadLane(StartReadFn start) : start_(std::move(start)) {}
  // gRPC may deliver the last completion on one of its threads and the call's end, after which
  // the lane goes, on another, ordered inside the library where the thread checker cannot see it;
  // the lock orders the completion's writes before the lane goes for the checker as well.
  ~ReadLane() { base::MutexLock lock(mu_); }
  ReadLane(const ReadLane&) = delete;
  ReadLane& operator=(const ReadLane&) = delete;

  // Starts reading the next message. The completion receives it, or nothing once the plugin
  // closed its side or the call ended. Null when the lane is closed or a read is in flight.
  std::shared_ptr<Completion> StartRead() {
    base::MutexLock lock(mu_);
    if (closed_ || read_done_) return nullptr;
    read_done_ = std::make_shared<Completion>();
    start_(&in_);
    return read_done_;
  }

  // Offers each message read ahead to `take` first, as long as a caller waits in NextRead with
  // nothing read before it left to take: a message `take` accepts (returns true) goes on from the
  // thread that read it, with no hand-over to the caller; one it declines is queued for NextRead
  // as usual, so the order holds. `take` runs on a gRPC thread, without the lane's lock, while the
  // caller of NextRead waits (what that caller keeps alive lives on); it must not block. Set or
  // clear it from the thread that calls NextRead, outside NextRead: a bypass under way keeps that
  // caller inside, so none is running then.
  void SetBypass(std::function<bool(In&)> take) {
    base::MutexLock lock(mu_);
    bypass_ = std::move(take);
  }

  // The next message from the plugin, read ahead: each completed read starts the next one at once,
  // on the thread that completed it, while less than `limit_bytes` wait to be taken, so that a run
  // of messages costs no hand-over between threads per message, and a caller that falls behind
  // stops the reading (and so the plugin). Empty once the plugin closed its side or the call
  // ended, and when the lane is closed with nothing read. Not to be mixed with StartRead.
  std::optional<In> NextRead(std::size_t limit_bytes) {
    base::MutexLock lock(mu_);
    ahead_limit_ = limit_bytes;
    maybeReadAhead();
    reader_waiting_ = true;
    ready_.Wait(mu_, [&]() BELMORIC_REQUIRES(mu_) {
      return !ahead_.empty() || ahead_end_ || (closed_ && !ahead_active_);
    });
    reader_waiting_ = false;
    if (ahead_.empty()) return std::nullopt;
    std::optional<In> message(std::move(ahead_.front()));
    ahead_.pop_front();
    ahead_bytes_ -= message->ByteSizeLong();
    maybeReadAhead();
    return message;
  }

  // The transport completed the read in flight: `ok` when a message landed in the slot.
  void ReadDone(bool ok) {
    std::shared_ptr<Completion> completion;
    std::optional<In> message;
    {
      base::MutexLock lock(mu_);
      if (ahead_active_) {
        readAheadDone(ok);
        return;
      }
      completion = std::exchange(read_done_, nullptr);
      if (ok) message.emplace(std::move(in_));
    }
    if (completion) completion->TryPut(std::move(message));
  }

  // The call is finishing: no read starts from now on, and NextRead's caller is let go once the
  // read in flight, if any, has ended.
  void Close() {
    base::MutexLock lock(mu_);
    closed_ = true;
    ready_.NotifyAll();
  }

 private:
  // Reads the next message unless one is in flight, the plugin's side has ended, the lane is
  // closed or enough is waiting.
  void maybeReadAhead() BELMORIC_REQUIRES(mu_) {
    if (ahead_active_ || ahead_end_ || closed_) return;
    if (ahead_bytes_ >= ahead_limit_) return;
    ahead_active_ = true;
    start_(&in_);
  }

  // The read stays in flight for the bypass, which runs without mu_, so that nothing read after
  // this message can overtake it and NextRead goes on waiting for it.
  void readAheadDone(bool ok) BELMORIC_REQUIRES(mu_) {
    if (!ok) {
      ahead_active_ = false;
      ahead_end_ = true;
      ready_.NotifyAll();
      return;
    }
    In message = std::move(in_);
    bool taken = false;
    if (bypass_ && reader_waiting_ && ahead_.empty()) {
      // NextRead's caller, who alone sets the bypass, stays inside until this read has ended.
      const std::function<bool(In&)>* take = &bypass_;
      base::MutexUnlock unlocked(mu_);
      taken = (*take)(message);
    }
    ahead_active_ = false;
    if (!taken) {
      if constexpr (requires { message.ByteSizeLong(); }) {
        ahead_bytes_ += message.ByteSizeLong();
      }
      ahead_.push_back(std::move(message));
    }
    maybeReadAhead();
    // A message the bypass took leaves the reader nothing new, unless the lane closed meanwhile:
    // NextRead waited for this read to end before reporting that.
    if (!taken || closed_) ready_.NotifyAll();
  }

  const StartReadFn start_;
  base::Mutex mu_;
  base::CondVar ready_;
  bool closed_ BELMORIC_GUARDED_BY(mu_) = false;
  // Where every read lands.
  In in_ BELMORIC_GUARDED_BY(mu_) = {};
  // The single read's completion, while it is in flight.
  std::shared_ptr<Completion> read_done_ BELMORIC_GUARDED_BY(mu_);
  // The messages of NextRead that wait to be taken, and whether a read of its is in flight.
  std::deque<In> ahead_ BELMORIC_GUARDED_BY(mu_);
  std::size_t ahead_bytes_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::size_t ahead_limit_ BELMORIC_GUARDED_BY(mu_) = 0;
  bool ahead_active_ BELMORIC_GUARDED_BY(mu_) = false;
  bool ahead_end_ BELMORIC_GUARDED_BY(mu_) = false;
  // Whether a caller waits in NextRead, and what is offered each message first.
  bool reader_waiting_ BELMORIC_GUARDED_BY(mu_) = false;
  std::function<bool(In&)> bypass_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::plugin_host
