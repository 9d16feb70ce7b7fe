#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "internal/base/adaptive_spin.h"
#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::base {

// Runs submitted jobs on at most `max_workers` threads of its own, started on demand. Up to
// `max_idle` of them stay, asleep, for the next jobs; a worker that finds that many idle already
// ends, so that a burst leaves no threads behind. Submit waits for a free worker instead of
// queueing without bound, which is how a "goroutine per request" stays bounded.
//
// A pool whose jobs come one right after the other (requests of a client that waits for each
// answer) may have its workers poll for the next job before they sleep: a job handed over during
// the poll starts without a wake-up, which costs more than a short job itself. At most two workers
// poll at a time, only after a job, and only while jobs come within the poll time
// (base::AdaptiveSpin): one for the next job, one for the job after it, which may come before the
// worker that took the next one is done.
class WorkerPool {
 public:
  enum class Idle { kSleep, kPollFirst };

  // Keeps every worker it started until Close.
  WorkerPool(std::string name, std::size_t max_workers)
      : WorkerPool(std::move(name), max_workers, max_workers) {}
  WorkerPool(std::string name, std::size_t max_workers, std::size_t max_idle,
             Idle idle = Idle::kSleep);
  ~WorkerPool() { Close(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `job` to an idle worker, starting one when fewer than the maximum exist, otherwise
  // waiting until one is idle. False (the job not run) once the pool is closed, or when `stop`
  // closes or the clock reaches `deadline` while waiting.
  bool Submit(std::function<void()> job, const Signal* stop = nullptr,
              MonoClock::time_point deadline = MonoClock::time_point::max());

  // As Submit, without waiting: false when every worker is busy.
  bool TrySubmit(std::function<void()> job);

  // Stops taking jobs, lets running jobs finish and joins the workers. Idempotent.
  void Close();

 private:
  // Who a job handed over goes to, for what is done once the lock is let go.
  enum class HandedTo { kNobody, kPoller, kSleeper, kNewWorker };
  HandedTo HandOverLocked(std::function<void()>& job) BELMORIC_REQUIRES(mu_);
  // Wakes the sleeper or starts the worker that a job was handed to.
  void FollowHandOver(HandedTo handed) BELMORIC_EXCLUDES(mu_);
  void QueueLocked(std::function<void()>& job) BELMORIC_REQUIRES(mu_);
  void WorkerLoop() BELMORIC_EXCLUDES(mu_);
  // Waits, idle, until a job is queued or the pool closes.
  void AwaitJobLocked(bool after_job) BELMORIC_REQUIRES(mu_);

  // Two, so that a job that comes while the worker that took the last one still runs it finds
  // another worker awake.
  static constexpr std::size_t kMaxPollers = 2;

  const std::string name_;
  const std::size_t max_workers_;
  const std::size_t max_idle_;
  const Idle idle_mode_;
  Mutex mu_;
  CondVar job_ready_;
  CondVar worker_free_;
  std::deque<std::function<void()>> jobs_ BELMORIC_GUARDED_BY(mu_);
  std::size_t workers_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::size_t idle_ BELMORIC_GUARDED_BY(mu_) = 0;
  bool closed_ BELMORIC_GUARDED_BY(mu_) = false;
  // Workers polling for the next job; the first that many jobs queued meanwhile are theirs.
  std::size_t pollers_ BELMORIC_GUARDED_BY(mu_) = 0;
  // How many jobs were ever queued, for the polling workers, which read it without the lock.
  std::atomic<std::uint64_t> submitted_{0};
  // When the last job was queued, and when a worker last became free after a job, for polling
  // pools.
  std::chrono::steady_clock::time_point last_queued_ BELMORIC_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point last_free_ BELMORIC_GUARDED_BY(mu_);
  AdaptiveSpin spin_;
  TaskGroup tasks_;
};

}  // namespace belmoric::base
