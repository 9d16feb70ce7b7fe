#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::plugin_host {

// The work of a plugin start's one subscription forwarder: arming the subscriptions' receives
// and handing on what they received. Work is taken only while a Receive stream is open, so that
// frames arriving before it wait in the bus's subscriber queues rather than here; the forwarder
// sleeps until there is work it may take, or until Stop.
//
// mu_ guards the jobs and both flags; no job runs under it.
class ForwardingQueue {
 public:
  using Job = std::function<void()>;

  // From any thread, socket callbacks among them: never blocks for long.
  void Push(Job job) { push({std::move(job), {}, false}); }

  // As Push, for work that matters only while `owner` lives (arming a subscription): it is
  // dropped once the owner has gone, and the queue lets go of such work as it grows. A plugin
  // that subscribes and unsubscribes by the thousand while no stream is open queues work for every
  // subscription; what it left behind must not pile up until a stream opens.
  void PushFor(std::weak_ptr<const void> owner, Job job) {
    push({std::move(job), std::move(owner), true});
  }

  void SetStreamOpen(bool open) {
    {
      base::MutexLock lock(mu_);
      stream_open_ = open;
    }
    changed_.NotifyOne();
  }

  // Ends Next for good; work not yet taken is dropped.
  void Stop() {
    std::deque<Queued> dropped;
    {
      base::MutexLock lock(mu_);
      stopped_ = true;
      dropped.swap(jobs_);
    }
    changed_.NotifyAll();
  }

  // The next job, once a stream is open; empty after Stop.
  std::optional<Job> Next() {
    base::MutexLock lock(mu_);
    for (;;) {
      changed_.Wait(mu_, [this]() BELMORIC_REQUIRES(mu_) {
        return stopped_ || (stream_open_ && !jobs_.empty());
      });
      if (stopped_) return std::nullopt;
      Queued next = std::move(jobs_.front());
      jobs_.pop_front();
      if (!next.owned || !next.owner.expired()) return std::move(next.job);
    }
  }

  // Jobs waiting, those of owners that have gone among them until they are let go.
  std::size_t Waiting() const {
    base::MutexLock lock(mu_);
    return jobs_.size();
  }

 private:
  struct Queued {
    Job job;
    std::weak_ptr<const void> owner;
    bool owned = false;
  };
  // The queue lets go of the gone owners' work once it holds pruneAt_ jobs, and then again at
  // twice what it kept, so that looking costs a constant share of the pushes.
  static constexpr std::size_t kFirstPrune = 64;

  void push(Queued queued) {
    {
      base::MutexLock lock(mu_);
      if (stopped_) return;
      if (jobs_.size() >= pruneAt_) {
        std::erase_if(jobs_, [](const Queued& q) { return q.owned && q.owner.expired(); });
        pruneAt_ = std::max(kFirstPrune, 2 * jobs_.size());
      }
      jobs_.push_back(std::move(queued));
    }
    changed_.NotifyOne();
  }

  mutable base::Mutex mu_;
  base::CondVar changed_;
  std::deque<Queued> jobs_ BELMORIC_GUARDED_BY(mu_);
  std::size_t pruneAt_ BELMORIC_GUARDED_BY(mu_) = kFirstPrune;
  bool stream_open_ BELMORIC_GUARDED_BY(mu_) = false;
  bool stopped_ BELMORIC_GUARDED_BY(mu_) = false;
};

}  // namespace belmoric::plugin_host
