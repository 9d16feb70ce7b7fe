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
  if (idle_mode_ == Idle::kPollFirst) last_queued_ = std::chrono::steady_clock::now();
  jobs_.push_back(std::move(job));
  queued_.store(jobs_.size(), std::memory_order_release);
}

bool WorkerPool::SubmitLocked(std::unique_lock<std::mutex>& lock, std::function<void()>& job) {
  // Jobs already handed over but not yet picked up count against the idle workers.
  if (idle_ > jobs_.size()) {
    // The polling worker finds the first job by itself; a sleeper woken for it would find none.
    const bool poller_takes = polling_ && jobs_.empty();
    QueueLocked(job);
    lock.unlock();
    if (!poller_takes) job_ready_.notify_one();
    return true;
  }
  if (workers_ < max_workers_) {
    ++workers_;
    QueueLocked(job);
    lock.unlock();
    tasks_.Go(name_, [this] { WorkerLoop(); });
    return true;
  }
  return false;
}

bool WorkerPool::Submit(std::function<void()> job, const Signal* stop,
                        MonoClock::time_point deadline) {
  std::optional<SignalWaker> waker;
  if (stop) waker.emplace(*stop, mu_, worker_free_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_ || (stop && stop->IsClosed())) return false;
    if (SubmitLocked(lock, job)) return true;
    const bool woken = Monotonic().WaitUntil(lock, worker_free_, deadline, [&] {
      return closed_ || (stop && stop->IsClosed()) || idle_ > jobs_.size() ||
             workers_ < max_workers_;
    });
    if (!woken) return false;
  }
}

bool WorkerPool::TrySubmit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  return SubmitLocked(lock, job);
}

void WorkerPool::AwaitJobLocked(std::unique_lock<std::mutex>& lock, bool after_job) {
  const bool poll = idle_mode_ == Idle::kPollFirst && after_job && !polling_;
  const auto started =
      poll ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  if (poll) {
    polling_ = true;
    lock.unlock();
    spin_.Poll([this] { return queued_.load(std::memory_order_acquire) > 0; });
    lock.lock();
    polling_ = false;
  }
  job_ready_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
  // What counts is when the job came, not when this worker woke for it: the wake-up that polling
  // saves would otherwise keep polling off for good.
  if (poll) spin_.Waited(last_queued_ - started, !jobs_.empty());
}

void WorkerPool::WorkerLoop() {
  std::unique_lock lock(mu_);
  bool worked = false;
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
      lock.unlock();
      RunGuarded(name_, job);
      job = nullptr;
      worked = true;
      lock.lock();
      continue;
    }
    if (closed_ || idle_ >= max_idle_) break;
    ++idle_;
    worker_free_.notify_all();
    AwaitJobLocked(lock, worked);
    --idle_;
  }
  --workers_;
  // A worker that retires leaves room for a new one; every waiter re-checks, since one that gives
  // up at its deadline must not swallow the wake-up.
  worker_free_.notify_all();
}

void WorkerPool::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  job_ready_.notify_all();
  worker_free_.notify_all();
  tasks_.Wait();
}

}  // namespace belmoric::base
