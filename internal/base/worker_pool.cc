#include "internal/base/worker_pool.h"

#include <optional>
#include <utility>

namespace belmoric::base {

WorkerPool::WorkerPool(std::string name, std::size_t max_workers, std::size_t max_idle, Idle idle)
    : name_(std::move(name)),
      max_workers_(max_workers == 0 ? 1 : max_workers),
      max_idle_(max_idle),
      idle_mode_(idle) {}

void WorkerPool::QueueLocked(std::function<void()>& job) {
  if (idle_mode_ == Idle::kPollFirst) {
    last_queued_ = std::chrono::steady_clock::now();
    // Polling pays off when a job comes soon after a worker became free, whichever worker then
    // takes it: judged here rather than by the worker that gets the job, which may be one that
    // has slept for long while jobs came one right after the other.
    if (idle_ > jobs_.size()) spin_.Waited(last_queued_ - last_free_, true);
  }
  jobs_.push_back(std::move(job));
  submitted_.fetch_add(1, std::memory_order_release);
}

WorkerPool::HandedTo WorkerPool::HandOverLocked(std::function<void()>& job) {
  // Jobs already handed over but not yet picked up count against the idle workers.
  if (idle_ > jobs_.size()) {
    // Each polling worker finds a job by itself; a sleeper woken for it would find none.
    const bool poller_takes = jobs_.size() < pollers_;
    QueueLocked(job);
    return poller_takes ? HandedTo::kPoller : HandedTo::kSleeper;
  }
  if (workers_ < max_workers_) {
    ++workers_;
    QueueLocked(job);
    return HandedTo::kNewWorker;
  }
  return HandedTo::kNobody;
}

void WorkerPool::FollowHandOver(HandedTo handed) {
  if (handed == HandedTo::kSleeper) job_ready_.NotifyOne();
  if (handed == HandedTo::kNewWorker) tasks_.Go(name_, [this] { WorkerLoop(); });
}

bool WorkerPool::Submit(std::function<void()> job, const Signal* stop,
                        MonoClock::time_point deadline) {
  std::optional<SignalWaker> waker;
  if (stop) waker.emplace(*stop, mu_, worker_free_);
  MutexLock lock(mu_);
  for (;;) {
    if (closed_ || (stop && stop->IsClosed())) return false;
    if (const HandedTo handed = HandOverLocked(job); handed != HandedTo::kNobody) {
      lock.Unlock();
      FollowHandOver(handed);
      return true;
    }
    const bool woken =
        Monotonic().WaitUntil(mu_, worker_free_, deadline, [&]() BELMORIC_REQUIRES(mu_) {
          return closed_ || (stop && stop->IsClosed()) || idle_ > jobs_.size() ||
                 workers_ < max_workers_;
        });
    if (!woken) return false;
  }
}

bool WorkerPool::TrySubmit(std::function<void()> job) {
  HandedTo handed;
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    handed = HandOverLocked(job);
  }
  if (handed == HandedTo::kNobody) return false;
  FollowHandOver(handed);
  return true;
}

void WorkerPool::AwaitJobLocked(bool after_job) {
  if (idle_mode_ == Idle::kPollFirst && after_job) last_free_ = std::chrono::steady_clock::now();
  const bool poll = idle_mode_ == Idle::kPollFirst && after_job && pollers_ < kMaxPollers;
  if (poll) {
    // When the poll's time began: at its start, then whenever a job came that another worker
    // took.
    auto since = last_free_;
    ++pollers_;
    // A job may be taken by another poller, or by a worker back from its job, which looks at the
    // queue before it waits. Jobs still come within the poll time then, and this one polls on
    // for the next, which would otherwise land while every awake worker is busy and need a
    // sleeper's wake-up.
    std::uint64_t seen = submitted_.load(std::memory_order_relaxed);
    while (jobs_.empty() && !closed_) {
      bool came;
      {
        MutexUnlock unlocked(mu_);
        came = spin_.PollUntil(since + AdaptiveSpin::kPollTime,
                               [&] { return submitted_.load(std::memory_order_acquire) != seen; });
      }
      if (!came) break;
      seen = submitted_.load(std::memory_order_relaxed);
      since = last_queued_;
    }
    --pollers_;
  }
  job_ready_.Wait(mu_, [this]() BELMORIC_REQUIRES(mu_) { return closed_ || !jobs_.empty(); });
}

void WorkerPool::WorkerLoop() {
  MutexLock lock(mu_);
  bool worked = false;
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.Unlock();
      RunGuarded(name_, job);
      job = nullptr;
      worked = true;
      lock.Lock();
      continue;
    }
    if (closed_ || idle_ >= max_idle_) break;
    ++idle_;
    worker_free_.NotifyAll();
    AwaitJobLocked(worked);
    --idle_;
  }
  --workers_;
  // A worker that retires leaves room for a new one; every waiter re-checks, since one that gives
  // up at its deadline must not swallow the wake-up.
  worker_free_.NotifyAll();
}

void WorkerPool::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  job_ready_.NotifyAll();
  worker_free_.NotifyAll();
  tasks_.Wait();
}

}  // namespace belmoric::base
