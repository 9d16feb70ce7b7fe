#pragma once

#include <deque>
#include <functional>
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
  void Push(Job job) {
    {
      base::MutexLock lock(mu_);
      if (stopped_) return;
      jobs_.push_back(std::move(job));
    }
    changed_.NotifyOne();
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
    std::deque<Job> dropped;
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
    changed_.Wait(mu_, [this]() BELMORIC_REQUIRES(mu_) {
      return stopped_ || (stream_open_ && !jobs_.empty());
    });
    if (stopped_) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  std::deque<Job> jobs_ BELMORIC_GUARDED_BY(mu_);
  bool stream_open_ BELMORIC_GUARDED_BY(mu_) = false;
  bool stopped_ BELMORIC_GUARDED_BY(mu_) = false;
};

}  // namespace belmoric::plugin_host
