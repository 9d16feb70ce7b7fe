#include "internal/cron/scheduler.h"

#include <algorithm>
#include <utility>

#include "internal/base/uuid.h"
#include "internal/cron/host_zone.h"

namespace belmoric::cron {
namespace {

// A wall clock set back by less than this was corrected, not moved to another time: a job at a
// fixed time does not run again for a time it ran at before the step.
constexpr std::chrono::hours kCorrection{3};

}  // namespace

Scheduler::Scheduler(Options options)
    : clock_(options.clock),
      zone_(std::move(options.zone)),
      logger_(std::move(options.logger)),
      on_host_zone_change_(std::move(options.on_host_zone_change)),
      watch_(*clock_),
      host_(options.host_zone ? std::move(*options.host_zone) : HostZoneSources::OfProcess(),
            logger_),
      pool_("cron job", options.max_workers, 1) {}

Scheduler::~Scheduler() {
  (void)Shutdown();
}

base::Result<std::string> Scheduler::AddCron(std::string_view crontab, JobOptions options,
                                             Task task) {
  auto schedule = Parse(crontab);
  if (!schedule) return base::Fail(schedule.error());
  auto job = std::make_shared<Job>();
  job->schedule = *schedule;
  job->tags = std::move(options.tags);
  job->singleton = options.singleton;
  job->delay = std::move(options.delay);
  job->task = std::move(task);
  return AddJob(std::move(job), options.last_run);
}

base::Result<Schedule> Scheduler::Parse(std::string_view crontab) {
  Zone host;
  Zone fallback;
  {
    base::MutexLock lock(mu_);
    host = HostZoneLocked(clock_->Now());
    fallback = DefaultZoneLocked();
  }
  return ParseSchedule(crontab, fallback, &host);
}

base::Result<Zone> Scheduler::LoadZone(std::string_view name) {
  if (name != "Local") return cron::LoadZone(name);
  base::MutexLock lock(mu_);
  return HostZoneLocked(clock_->Now());
}

Zone Scheduler::DefaultZone() const {
  base::MutexLock lock(mu_);
  return DefaultZoneLocked();
}

Zone Scheduler::DefaultZoneLocked() const {
  return zone_ ? *zone_ : host_.zone();
}

base::Result<std::string> Scheduler::AddOnce(TimePoint at, JobOptions options, Task task) {
  auto job = std::make_shared<Job>();
  job->next = at;
  job->tags = std::move(options.tags);
  job->singleton = options.singleton;
  job->delay = std::move(options.delay);
  job->task = std::move(task);
  return AddJob(std::move(job), std::nullopt);
}

base::Result<std::string> Scheduler::AddJob(std::shared_ptr<Job> job,
                                            std::optional<TimePoint> last_run) {
  if (!job->task) return base::Fail(base::Error("cron job without a task"));
  job->id = base::NewRandomUUID();
  base::MutexLock lock(mu_);
  if (stopping_) return base::Fail(base::Error("cron scheduler is shut down"));
  if (job->schedule) {
    const TimePoint now = LookLocked();
    // The host's zone may have changed since the text was read.
    if (job->schedule->zone().follows_host()) job->schedule = job->schedule->InZone(host_.zone());
    if (job->schedule->is_interval()) job->schedule = job->schedule->AnchoredAt(now);
    job->next = job->schedule->Next(now);
    // The clock stands behind a run it made: set back since, by a correction.
    if (last_run && *last_run > now && *last_run - now < kCorrection &&
        job->schedule->is_fixed_time()) {
      job->next = job->schedule->Next(*last_run);
    }
  }
  jobs_.push_back(job);
  jobs_changed_ = true;
  cv_.NotifyAll();
  return job->id;
}

std::vector<JobInfo> Scheduler::Jobs() const {
  base::MutexLock lock(mu_);
  std::vector<JobInfo> jobs;
  jobs.reserve(jobs_.size());
  for (const auto& job : jobs_)
    jobs.push_back(JobInfo{job->id, job->tags, job->next});
  return jobs;
}

std::shared_ptr<Scheduler::Job> Scheduler::FindLocked(std::string_view id) const {
  auto found = std::find_if(jobs_.begin(), jobs_.end(),
                            [&](const std::shared_ptr<Job>& job) { return job->id == id; });
  return found == jobs_.end() ? nullptr : *found;
}

base::Result<TimePoint> Scheduler::NextRun(std::string_view id) const {
  base::MutexLock lock(mu_);
  const auto job = FindLocked(id);
  if (!job) return base::Fail(base::Errorf("no cron job {}", id));
  if (!job->next) return base::Fail(base::Errorf("cron job {} has no next run", id));
  return *job->next;
}

base::Result<void> Scheduler::Remove(std::string_view id) {
  std::vector<DelayedRun> cancelled;
  {
    base::MutexLock lock(mu_);
    const auto job = FindLocked(id);
    if (!job) return base::Fail(base::Errorf("no cron job {}", id));
    job->removed = true;
    std::erase(jobs_, job);
    for (auto it = delayed_.begin(); it != delayed_.end();) {
      if (it->second.pending.job != job) {
        ++it;
        continue;
      }
      EndRunLocked(*job);
      cancelled.push_back(std::move(it->second));
      it = delayed_.erase(it);
    }
    std::erase_if(ready_, [&](const PendingRun& pending) BELMORIC_REQUIRES(mu_) {
      if (pending.job != job) return false;
      EndRunLocked(*job);
      return true;
    });
    jobs_changed_ = true;
  }
  cv_.NotifyAll();
  // Stopping a timer waits for its callback, which takes mu_: outside the lock.
  cancelled.clear();
  return {};
}

void Scheduler::Start() {
  base::MutexLock lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  tasks_.Go("cron scheduler", [this] { Loop(); });
}

base::Result<void> Scheduler::Shutdown() {
  std::map<std::uint64_t, DelayedRun> cancelled;
  {
    base::MutexLock lock(mu_);
    if (stopping_) return base::Fail(base::Error("cron scheduler already shut down"));
    stopping_ = true;
    cancelled.swap(delayed_);
    ready_.clear();
  }
  cv_.NotifyAll();
  stop_.Close();
  cancelled.clear();
  tasks_.Wait();
  pool_.Close();
  return {};
}

TimePoint Scheduler::EarliestLocked() const {
  TimePoint earliest = TimePoint::max();
  for (const auto& job : jobs_) {
    if (job->next) earliest = std::min(earliest, *job->next);
  }
  return earliest;
}

void Scheduler::Loop() {
  base::MutexLock lock(mu_);
  while (!stopping_) {
    if (!ready_.empty()) {
      PendingRun pending = std::move(ready_.front());
      ready_.pop_front();
      lock.Unlock();
      const bool submitted = pool_.Submit([this, pending] { Execute(pending); }, &stop_);
      lock.Lock();
      if (!submitted) EndRunLocked(*pending.job);
      continue;
    }
    jobs_changed_ = false;
    DispatchDueLocked(LookLocked());
    if (stopping_ || jobs_changed_ || !ready_.empty()) continue;
    clock_->WaitUntil(mu_, cv_, EarliestLocked(), [this]() BELMORIC_REQUIRES(mu_) {
      // The wait looks at the wall clock after each of its slices: a look that finds the clock
      // set back moves the next runs, which ends the wait as any change of the jobs does.
      LookLocked();
      return stopping_ || jobs_changed_ || !ready_.empty();
    });
  }
}

TimePoint Scheduler::LookLocked() {
  const WallWatch::Look look = watch_.Read();
  if (look.stepped_back > std::chrono::nanoseconds(0)) RescheduleAfterStepBackLocked(look);
  // Only a job in the host's zone needs it to be current.
  if (std::ranges::any_of(jobs_, [](const std::shared_ptr<Job>& job) {
        return job->schedule && job->schedule->zone().follows_host();
      })) {
    HostZoneLocked(look.now);
  }
  return look.now;
}

const Zone& Scheduler::HostZoneLocked(TimePoint now) {
  const Zone old = host_.zone();
  const auto change = host_.Refresh(std::chrono::floor<std::chrono::seconds>(now));
  if (!change) return host_.zone();
  const Zone& zone = host_.zone();
  int moved = 0;
  for (const auto& job : jobs_) {
    if (!job->schedule || !job->schedule->zone().follows_host()) continue;
    job->schedule = job->schedule->InZone(zone);
    ++moved;
    // An interval measures time that passes, in any zone.
    if (job->schedule->is_interval()) continue;
    if (!job->schedule->is_fixed_time() || !job->next) {
      job->next = job->schedule->Next(now);
      continue;
    }
    // The wall time of its next run in the old zone comes in the new one where the two zones'
    // offsets there differ: the job's next run is the first at or after it, which a move forward
    // may have left behind now, so that it runs at once.
    const auto at = std::chrono::floor<std::chrono::seconds>(*job->next);
    const std::chrono::seconds shift = zone.PeriodAt(at).offset - old.PeriodAt(at).offset;
    job->next = job->schedule->Next(*job->next - shift - std::chrono::seconds(1));
  }
  jobs_changed_ = true;
  const logging::Logger& logger = logger_ ? *logger_ : logging::Default();
  if (change->rules_changed) {
    logger.Info("host time zone changed", "old_zone", change->old_zone, "new_zone",
                change->new_zone, "jobs", moved);
  } else {
    logger.Debug("host time zone file replaced", "zone", change->new_zone, "jobs", moved);
  }
  if (on_host_zone_change_) on_host_zone_change_();
  return zone;
}

void Scheduler::RescheduleAfterStepBackLocked(const WallWatch::Look& look) {
  const bool correction = look.stepped_back < kCorrection;
  for (const auto& job : jobs_) {
    if (!job->schedule) continue;
    if (!job->schedule->is_interval()) {
      // Its next run lies after every time the clock passes a second time, which it has run at
      // or did not match; the others run again as the clock passes their times.
      if (correction && job->schedule->is_fixed_time()) continue;
      job->next = job->schedule->Next(look.now);
    } else if (job->next) {
      // An interval measures time that passes, which setting the clock does not change: the
      // wait for the next run stays what it was, and later runs follow at the interval.
      job->next = *job->next - look.stepped_back;
      job->schedule = job->schedule->AnchoredAt(*job->next);
    }
  }
  jobs_changed_ = true;
}

void Scheduler::DispatchDueLocked(TimePoint now) {
  std::vector<PendingRun> due;
  for (const auto& job : jobs_) {
    if (!job->next || *job->next > now) continue;
    Run run{job->id, *job->next, std::chrono::nanoseconds(0)};
    // However many runs the time since the last look passed over, the job runs once, and its
    // next run is counted from now.
    job->next = job->schedule ? job->schedule->Next(now) : std::nullopt;
    if (job->singleton && job->active_runs > 0) continue;
    ++job->active_runs;
    due.push_back(PendingRun{job, std::move(run)});
  }
  if (due.empty()) return;

  {
    base::MutexUnlock unlocked(mu_);
    for (PendingRun& pending : due) {
      if (pending.job->delay) {
        pending.run.delay = std::max(pending.job->delay(), std::chrono::nanoseconds(0));
      }
    }
  }

  for (PendingRun& pending : due) {
    if (stopping_ || pending.job->removed) {
      EndRunLocked(*pending.job);
      continue;
    }
    if (pending.run.delay == std::chrono::nanoseconds(0)) {
      ready_.push_back(std::move(pending));
      continue;
    }
    const std::uint64_t id = next_delayed_id_++;
    const auto delay = pending.run.delay;
    DelayedRun& delayed = delayed_.emplace(id, DelayedRun{std::move(pending), {}}).first->second;
    delayed.timer = base::AfterFunc(delay, [this, id] { OnDelayOver(id); });
  }
}

void Scheduler::OnDelayOver(std::uint64_t delayed_id) {
  base::MutexLock lock(mu_);
  auto found = delayed_.find(delayed_id);
  if (found == delayed_.end()) return;
  ready_.push_back(std::move(found->second.pending));
  // The timer is this callback's own: dropping it here does not wait for it.
  delayed_.erase(found);
  cv_.NotifyAll();
}

void Scheduler::Execute(const PendingRun& pending) {
  {
    // A run handed to a worker just before the shutdown or the removal began does not start.
    base::MutexLock lock(mu_);
    if (stopping_ || pending.job->removed) {
      EndRunLocked(*pending.job);
      return;
    }
  }
  base::RunGuarded("cron job", [&] { pending.job->task(pending.run); });
  base::MutexLock lock(mu_);
  EndRunLocked(*pending.job);
}

void Scheduler::EndRunLocked(Job& job) {
  --job.active_runs;
  if (!job.schedule && job.active_runs == 0 && !job.next) {
    std::erase_if(jobs_, [&](const std::shared_ptr<Job>& listed) { return listed.get() == &job; });
  }
}

}  // namespace belmoric::cron
