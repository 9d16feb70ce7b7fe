#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/timer.h"
#include "internal/base/worker_pool.h"
#include "internal/cron/host_zone.h"
#include "internal/cron/host_zone_watch.h"
#include "internal/cron/schedule.h"
#include "internal/cron/wall_watch.h"
#include "internal/cron/zone.h"
#include "internal/logging/logger.h"

namespace belmoric::cron {

using TimePoint = std::chrono::system_clock::time_point;

// What a job's task learns about the run it performs.
struct Run {
  std::string job_id;
  // When the run fell due; after a stall that covered several runs, the first of them.
  TimePoint due;
  // The wait between falling due and the task starting.
  std::chrono::nanoseconds delay{0};
};

using Task = std::function<void(const Run&)>;

struct JobOptions {
  std::vector<std::string> tags;
  // A run that falls due while the previous run of the job is still waiting out its delay or
  // running is skipped; the job waits for its next time.
  bool singleton = false;
  // Drawn for each run, on the scheduler's thread with none of its locks held: how long the run
  // waits before its task starts. The wait holds a timer, not a worker; shutting the scheduler
  // down or removing the job ends it, and the task then does not run.
  std::function<std::chrono::nanoseconds()> delay;
  // When the job ran last, in an earlier run of the program say. A job at a fixed hour and minute
  // whose last run lies ahead of the clock by less than a correction of the clock comes next after
  // that run, not again at it, as after a step back within one run; other jobs count from now.
  std::optional<TimePoint> last_run = std::nullopt;
};

struct JobInfo {
  std::string id;
  std::vector<std::string> tags;
  std::optional<TimePoint> next_run;
};

// Runs jobs at the times of their cron expressions, or once at a given instant, on a bounded
// pool of workers.
//
// Time is the wall time of `clock`, read again after each wait of at most a second, so that a
// jump of the wall clock is noticed: runs that a stall or a forward jump passed over run once,
// at once. When the clock is set back by less than three hours, a cron job whose minute or hour
// is a wildcard or a step counts its next run again from the new time, while one at a fixed hour
// and minute keeps its next run, so that it does not run twice for one time; after a larger step
// every cron job counts from the new time. Interval jobs keep the wait to theirs, so that none
// waits for the clock to catch up; a one-time job keeps its instant, and one that has run never
// runs again. A job created with a last run ahead of the clock is placed as after a step back
// (JobOptions::last_run).
//
// Every job in the host's zone ("TZ=Local", and texts without a prefix when the scheduler's zone
// is the host's) runs in one zone at any time: each look also looks at /etc/localtime, as the C
// library does, and when it gives another zone every such job counts its next run again in the
// new one. The change moves the host's wall clock by the difference of the two offsets, and a job
// at a fixed hour and minute takes it as a step of the clock: it runs once, at once, for a wall
// time that a move forward passed over, and not again for one that it reached before a move back,
// however far (a zone does not move the instant, so no move is a setting of the clock to another
// time). The other jobs count from now in the new zone.
//
// mu_ guards the job list, the runs due and delayed, the host's zone, and what changes in a listed
// Job (its schedule, next run, active runs and removal); a Job's other fields are set before it is
// listed. mu_ is never held while a delay is drawn, a task runs, a run is handed to a worker or a
// delay timer is stopped (its callback takes mu_).
class Scheduler {
 public:
  struct Options {
    const base::Clock* clock = &base::SystemClock();
    // The zone of crontab texts without a "TZ=" prefix; none means the host's zone, followed as
    // it changes.
    std::optional<Zone> zone = std::nullopt;
    std::size_t max_workers = 8;
    // Where the host's zone ("TZ=Local") is read from; none means this process's TZ and the
    // system's /etc/localtime.
    std::optional<HostZoneSources> host_zone = std::nullopt;
    // Where a change of the host's zone is told; none means the process's default logger.
    std::optional<logging::Logger> logger = std::nullopt;
    // Called once the jobs in the host's zone have moved to a new zone, on the thread that noticed
    // it with the scheduler's lock held: it must not call the scheduler.
    std::function<void()> on_host_zone_change = nullptr;
  };

  Scheduler() : Scheduler(Options{}) {}
  explicit Scheduler(Options options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A job on a crontab text (ParseSchedule); "@every" intervals count from now. Returns the job's
  // identifier, a random UUID.
  base::Result<std::string> AddCron(std::string_view crontab, JobOptions options, Task task);
  // A crontab text read as AddCron reads it, for a look at its times.
  base::Result<Schedule> Parse(std::string_view crontab) BELMORIC_EXCLUDES(mu_);
  // A zone name read as the "TZ=" prefix of a crontab is.
  base::Result<Zone> LoadZone(std::string_view name) BELMORIC_EXCLUDES(mu_);
  // The zone of crontab texts without a prefix, as it is now.
  Zone DefaultZone() const BELMORIC_EXCLUDES(mu_);

  // A job that runs once at `at` (at once when `at` has passed) and then leaves the list.
  base::Result<std::string> AddOnce(TimePoint at, JobOptions options, Task task);

  // The jobs in the order of their creation.
  std::vector<JobInfo> Jobs() const;
  base::Result<TimePoint> NextRun(std::string_view id) const;
  // Takes the job off the list; a run of it waiting out its delay ends without running, a run
  // already running finishes.
  base::Result<void> Remove(std::string_view id);

  // Starts running jobs; jobs may be added before.
  void Start();
  // Ends every delay wait, lets running tasks finish and joins every thread; no task starts once
  // it has begun. Fails when called a second time.
  base::Result<void> Shutdown();

 private:
  struct Job {
    std::string id;
    std::vector<std::string> tags;
    bool singleton = false;
    std::function<std::chrono::nanoseconds()> delay;
    Task task;
    std::optional<Schedule> schedule;  // none: a one-time job
    std::optional<TimePoint> next;
    int active_runs = 0;  // begun (delay included) and not yet ended
    bool removed = false;
  };
  struct PendingRun {
    std::shared_ptr<Job> job;
    Run run;
  };
  struct DelayedRun {
    PendingRun pending;
    base::Timer timer;
  };

  base::Result<std::string> AddJob(std::shared_ptr<Job> job, std::optional<TimePoint> last_run)
      BELMORIC_EXCLUDES(mu_);
  void Loop() BELMORIC_EXCLUDES(mu_);
  // Reads the wall time; after a step back, or a change of the host's zone, moves the next runs
  // first and flags the change.
  TimePoint LookLocked() BELMORIC_REQUIRES(mu_);
  // The host's zone as it is now, its jobs moved to it when it changed.
  const Zone& HostZoneLocked(TimePoint now) BELMORIC_REQUIRES(mu_);
  Zone DefaultZoneLocked() const BELMORIC_REQUIRES(mu_);
  void RescheduleAfterStepBackLocked(const WallWatch::Look& look) BELMORIC_REQUIRES(mu_);
  TimePoint EarliestLocked() const BELMORIC_REQUIRES(mu_);
  // Releases mu_ while the delays of the runs due are drawn.
  void DispatchDueLocked(TimePoint now) BELMORIC_REQUIRES(mu_);
  void OnDelayOver(std::uint64_t delayed_id) BELMORIC_EXCLUDES(mu_);
  void Execute(const PendingRun& pending) BELMORIC_EXCLUDES(mu_);
  void EndRunLocked(Job& job) BELMORIC_REQUIRES(mu_);
  std::shared_ptr<Job> FindLocked(std::string_view id) const BELMORIC_REQUIRES(mu_);

  const base::Clock* const clock_;
  // None: the host's zone.
  const std::optional<Zone> zone_;
  const std::optional<logging::Logger> logger_;
  const std::function<void()> on_host_zone_change_;

  mutable base::Mutex mu_;
  base::CondVar cv_;
  WallWatch watch_ BELMORIC_GUARDED_BY(mu_);
  HostZoneWatch host_ BELMORIC_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Job>> jobs_ BELMORIC_GUARDED_BY(mu_);
  std::deque<PendingRun> ready_ BELMORIC_GUARDED_BY(mu_);  // due, waiting for a worker
  std::map<std::uint64_t, DelayedRun> delayed_ BELMORIC_GUARDED_BY(mu_);
  std::uint64_t next_delayed_id_ BELMORIC_GUARDED_BY(mu_) = 1;
  bool jobs_changed_ BELMORIC_GUARDED_BY(mu_) = false;
  bool started_ BELMORIC_GUARDED_BY(mu_) = false;
  bool stopping_ BELMORIC_GUARDED_BY(mu_) = false;

  base::Signal stop_;
  base::WorkerPool pool_;
  base::TaskGroup tasks_;
};

}  // namespace belmoric::cron
