// Reconciliation of a schedules document into registry rows and cron jobs, with the catch-up of
// runs missed while the agent was not running.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/go_quote.h"
#include "internal/base/rfc3339.h"
#include "internal/modules/scheduler/scheduler_module.h"
#include "internal/modules/scheduler/wall_time.h"

namespace belmoric::scheduler {

namespace {

constexpr std::string_view kDuplicateID = "duplicate schedule_id";

// Last-fired times outside the clock's range are moved into it for the search of a missed run.
constexpr std::chrono::sys_seconds kEarliestSearch =
    std::chrono::sys_days(std::chrono::year(1700) / 1 / 1);
constexpr std::chrono::sys_seconds kLatestSearch =
    std::chrono::floor<std::chrono::seconds>(cron::TimePoint::max());

}  // namespace

base::Result<> SchedulerModule::apply(std::string_view document, bool first_apply) {
  auto config = DecodeScheduleConfig(document);
  if (!config) return base::Fail(base::Wrap(config.error(), "invalid schedule config JSON"));

  std::map<std::string, ScheduleDefinition> valid;
  std::map<std::string, std::string> failures;
  for (ScheduleDefinition& definition : config->Schedules) {
    if (auto checked = ValidateSchedule(definition); !checked) {
      failures[definition.ScheduleID] = checked.error().Message();
      continue;
    }
    if (valid.contains(definition.ScheduleID)) {
      failures[definition.ScheduleID] = std::string(kDuplicateID);
      continue;
    }
    if (definition.Timezone.empty()) definition.Timezone = "UTC";
    valid.emplace(definition.ScheduleID, std::move(definition));
  }
  // No job runs for an id whose row reports a failure, not even for its first valid occurrence.
  for (const auto& [id, error] : failures)
    valid.erase(id);

  base::WriterLock lock(mu_);
  // One reading for the whole pass: a "run_at" that passes halfway must not be seen as both
  // still due (a job) and past due (a catch-up firing).
  const std::chrono::sys_seconds now = WholeSeconds(options_.clock->Now());

  for (auto row = registry_.begin(); row != registry_.end();) {
    if (valid.contains(row->first)) {
      ++row;
      continue;
    }
    logger_.Info("removing schedule", "schedule_id", row->first);
    removeJob(row->first, row->second, false);
    row = registry_.erase(row);
  }

  for (const auto& [id, definition] : valid) {
    const std::string hash = HashDefinition(definition);
    auto old = registry_.find(id);
    if (old != registry_.end() && old->second.Hash == hash) continue;
    RegistryEntry row{.Definition = definition, .Hash = hash, .Status = "active"};
    if (old != registry_.end()) {
      logger_.Info("updating schedule", "schedule_id", id);
      removeJob(id, old->second, true);
      row.LastFiredAt = old->second.LastFiredAt;
      row.FiredRunAt = old->second.FiredRunAt;
      row.FiredForUnknownInstant = old->second.FiredForUnknownInstant;
    } else {
      logger_.Info("adding schedule", "schedule_id", id);
    }
    if (!definition.Enabled) {
      row.Status = "disabled";
    } else if (ranForItsInstant(row)) {
      // In an earlier run of the agent, or before the clock was set back behind it: a stored run is
      // a fact that no reading of the clock undoes, and no job waits for the instant again.
      row.Status = "fired";
    } else if (definition.RunAt && now > *base::ParseRFC3339Seconds(*definition.RunAt)) {
      row.Status = definition.CatchUp ? "active" : "expired";
    } else {
      startJob(id, row);
    }
    registry_[id] = std::move(row);
  }

  for (const auto& [id, error] : failures) {
    RegistryEntry row{.Status = error.find("timezone") != std::string::npos ? "failed_timezone"
                                                                            : "failed_cron_parse",
                      .Error = error};
    row.Definition.ScheduleID = id;
    if (auto old = registry_.find(id); old != registry_.end()) removeJob(id, old->second, false);
    registry_[id] = std::move(row);
  }

  reconciled_ = true;
  if (runtimeStateUnread_) {
    // It would decide without the runs that the store holds: it waits for them.
    const HeldCatchUp pass = first_apply ? HeldCatchUp::kAll : HeldCatchUp::kPastDueRunAt;
    heldCatchUp_ = std::max(heldCatchUp_, pass);
    logger_.Info("schedule catch-up held until the stored runtime state is read");
  } else if (first_apply) {
    runCatchUp(now);
  } else {
    catchUpPastDueRunAt(now);
  }
  return {};
}

void SchedulerModule::startJob(const std::string& schedule_id, RegistryEntry& row) {
  const ScheduleDefinition& definition = row.Definition;
  auto job = createJob(definition, row.LastFiredAt);
  if (!job) {
    row.Status = "failed_cron_parse";
    row.Error = job.error().Message();
    logger_.Error("failed to create cron job", "schedule_id", schedule_id, "error", job.error());
  } else if (job->empty()) {
    markNeverFires(
        schedule_id, row,
        "never fires: run_at " + base::GoQuote(*definition.RunAt) +
            " lies beyond the clock's range",
        "the run_at instant lies beyond the clock's range", "correct the schedule's run_at",
        base::Errorf("{} is past the last instant the clock can hold", *definition.RunAt));
  } else {
    row.JobID = *job;
    if (!definition.Cron.empty()) markIfNeverFires(schedule_id, row);
  }
}

void SchedulerModule::removeJob(const std::string& schedule_id, const RegistryEntry& row,
                                bool replacing) {
  if (!row.JobID) return;
  auto removed = gcron_->Remove(*row.JobID);
  if (removed) return;
  if (replacing) {
    logging::LogDegradation(logger_, "schedule update may retain a stale execution",
                            "previous scheduler job could not be removed",
                            "inspect the schedule and remove any stale execution",
                            "failed to remove previous scheduler job", removed.error(),
                            "schedule_id", schedule_id);
  } else {
    logging::LogDegradation(
        logger_, "schedule removal incomplete", "scheduler job could not be removed",
        "inspect the schedule and remove any stale execution", "failed to remove scheduler job",
        removed.error(), "schedule_id", schedule_id);
  }
}

// A repeating schedule whose expression matches no time ahead within the clock's range (30
// February, or an interval that reaches past it) would hold a job that waits for ever: it holds
// none, and its row and a record say that it never fires.
void SchedulerModule::markIfNeverFires(const std::string& schedule_id, RegistryEntry& row) {
  const auto next = gcron_->NextRun(*row.JobID);
  if (next) return;
  removeJob(schedule_id, row, false);
  row.JobID.reset();
  markNeverFires(schedule_id, row,
                 "never fires: no time ahead matches " + base::GoQuote(row.Definition.Cron),
                 "no time within the clock's range matches the schedule",
                 "correct the schedule's cron expression", next.error());
}

void SchedulerModule::markNeverFires(const std::string& schedule_id, RegistryEntry& row,
                                     std::string error, std::string_view reason,
                                     std::string_view action, const base::Error& detail) {
  row.Status = "never_fires";
  row.Error = std::move(error);
  logging::LogDegradation(logger_, "schedule never fires", reason, action,
                          "schedule has no next run", detail, "schedule_id", schedule_id);
}

// The instant decides, whatever the clock or the last-fired time says: a run stored before it (the
// clock was set back while the run waited out its jitter) was its run, and a run after it may have
// been one for an earlier instant.
bool SchedulerModule::ranForItsInstant(const RegistryEntry& row) {
  if (!row.Definition.RunAt) return false;
  const auto run_at = base::ParseRFC3339Seconds(*row.Definition.RunAt);
  if (!run_at) return false;
  if (row.FiredRunAt) {
    const auto fired_for = base::ParseRFC3339Seconds(*row.FiredRunAt);
    return fired_for && *fired_for == *run_at;
  }
  if (!row.FiredForUnknownInstant || !row.LastFiredAt) return false;
  const auto fired = base::ParseRFC3339Seconds(*row.LastFiredAt);
  return fired && *fired >= *run_at;
}

void SchedulerModule::mergeLastFired(const std::string& schedule_id, RegistryEntry& row,
                                     const StoredFiring& stored) {
  const std::string& stored_at = *stored.LastFiredAt;
  if (row.LastFiredAt) {
    const auto known = base::ParseRFC3339Seconds(*row.LastFiredAt);
    const auto other = base::ParseRFC3339Seconds(stored_at);
    if (!other || (known && *known >= *other)) return;
  }
  row.LastFiredAt = stored_at;
  // A row stored "fired" fired for its "run_at"; any other status says that its run was none for
  // the instant it held then.
  row.FiredRunAt = stored.Status == "fired" ? stored.RunAt : std::nullopt;
  row.FiredForUnknownInstant = stored.Status.value_or("").empty();
  // A preloaded row holds only what the stores said.
  if (row.Status.empty()) return;
  if ((row.Status == "expired" || row.Status == "active") && ranForItsInstant(row)) {
    // A job may still wait for the instant, the clock being behind the run: it must not run it
    // again.
    removeJob(schedule_id, row, false);
    row.JobID.reset();
    row.Status = "fired";
    return;
  }
  // A repeating job that counted its next run from the clock without this run, which the clock has
  // not reached again: it counts again, knowing it.
  if (!row.JobID || row.Definition.Cron.empty()) return;
  const auto next = gcron_->NextRun(*row.JobID);
  const auto ran = base::ParseRFC3339Seconds(stored_at);
  if (!next || !ran || *next > *ran) return;
  removeJob(schedule_id, row, true);
  row.JobID.reset();
  startJob(schedule_id, row);
}

// An empty identifier: a valid one-time instant beyond the clock's range (after the year 2262),
// which never arrives, so no job is needed to wait for it.
base::Result<std::string> SchedulerModule::createJob(const ScheduleDefinition& definition,
                                                     const std::optional<std::string>& last_fired) {
  const Trigger trigger = definition.RunAt ? Trigger::kOneTime : Trigger::kCron;
  std::optional<cron::TimePoint> last_run;
  if (last_fired) {
    if (auto ran = base::ParseRFC3339Seconds(*last_fired)) last_run = *ran;
  }
  cron::JobOptions options{
      .tags = {definition.ScheduleID},
      .singleton = true,
      .delay = [this, definition] { return drawJitter(definition); },
      .last_run = last_run,
  };
  cron::Task task = [this, trigger, definition](const cron::Run& run) {
    fire(trigger, definition, {.job_id = run.job_id}, run.delay);
  };
  base::Result<std::string> job;
  if (!definition.Cron.empty()) {
    job = gcron_->AddCron(fmt::format("TZ={} {}", definition.Timezone, definition.Cron),
                          std::move(options), std::move(task));
  } else {
    if (!definition.RunAt) return base::Fail(base::Error("neither cron nor run_at set"));
    auto at = base::ParseRFC3339Seconds(*definition.RunAt);
    if (!at) {
      return base::Fail(
          base::Wrapf(at.error(), "invalid run_at {}", base::GoQuote(*definition.RunAt)));
    }
    if (auto zone = gcron_->LoadZone(definition.Timezone); !zone) {
      return base::Fail(
          base::Wrapf(zone.error(), "invalid timezone {}", base::GoQuote(definition.Timezone)));
    }
    if (*at > kLatestSearch) return std::string();
    job = gcron_->AddOnce(*at, std::move(options), std::move(task));
  }
  if (!job) return base::Fail(base::Wrap(job.error(), "failed to create cron job"));
  return job;
}

bool SchedulerModule::qualifiesForCatchUp(const RegistryEntry& row) const {
  return row.Definition.Enabled && row.Definition.CatchUp && row.Status == "active";
}

void SchedulerModule::runCatchUp(std::chrono::sys_seconds now) {
  for (auto& [id, row] : registry_) {
    if (!qualifiesForCatchUp(row)) continue;
    if (!row.Definition.Cron.empty()) {
      catchUpCron(id, row, now);
    } else if (row.Definition.RunAt) {
      catchUpRunAt(id, row, now);
    }
  }
}

void SchedulerModule::catchUpPastDueRunAt(std::chrono::sys_seconds now) {
  for (auto& [id, row] : registry_) {
    if (qualifiesForCatchUp(row) && row.Definition.RunAt) catchUpRunAt(id, row, now);
  }
}

void SchedulerModule::catchUpCron(const std::string& schedule_id, RegistryEntry& row,
                                  std::chrono::sys_seconds now) {
  if (!row.LastFiredAt) {
    logger_.Info("catch-up firing schedule (never fired)", "schedule_id", schedule_id);
    fireAsync(Trigger::kCatchUp, row.Definition);
    return;
  }
  auto last = base::ParseRFC3339Seconds(*row.LastFiredAt);
  if (!last) {
    logging::LogDegradation(logger_, "schedule catch-up skipped", "last-fired timestamp is invalid",
                            "correct the persisted schedule runtime state",
                            "failed to parse schedule last-fired timestamp", last.error(),
                            "schedule_id", schedule_id, "last_fired_at", *row.LastFiredAt);
    return;
  }
  const cron::Zone zone = gcron_->LoadZone(row.Definition.Timezone).value_or(cron::Zone());
  auto schedule = cron::ParseSchedule(row.Definition.Cron, zone);
  if (!schedule) return;
  if (*last > kLatestSearch) return;
  const std::optional<cron::TimePoint> window = schedule->Next(std::max(*last, kEarliestSearch));
  if (!window || *window >= now) return;
  logger_.Info("catch-up firing schedule", "schedule_id", schedule_id, "last_fired_at",
               UTCText(*last), "missed_window", base::FormatRFC3339(*window, base::TimeZone::kUTC));
  fireAsync(Trigger::kCatchUp, row.Definition);
}

// A row that ran for its instant is "fired" and comes to no catch-up; a run for an earlier instant
// is none for this one.
void SchedulerModule::catchUpRunAt(const std::string& schedule_id, RegistryEntry& row,
                                   std::chrono::sys_seconds now) {
  // A row still holding its job fires through it: the job is due or in its jitter.
  if (row.JobID) return;
  auto run_at = base::ParseRFC3339Seconds(*row.Definition.RunAt);
  if (!run_at) return;
  if (now <= *run_at) return;
  logger_.Info("catch-up firing one-time schedule", "schedule_id", schedule_id, "run_at",
               *row.Definition.RunAt);
  if (!fireAsync(Trigger::kCatchUp, row.Definition)) return;
  row.LastFiredAt = UTCText(now);
  row.FiredRunAt = row.Definition.RunAt;
  row.FiredForUnknownInstant = false;
  row.Status = "fired";
}

}  // namespace belmoric::scheduler
