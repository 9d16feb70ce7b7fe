// A schedule firing: the on-demand command for the plugin, the record of the firing in the
// registry, the "schedule.fired" event and the store of the run-time state.
#include "internal/base/base64.h"
#include "internal/base/go_duration.h"
#include "internal/base/gojson.h"
#include "internal/core/exchanges.h"
#include "internal/modules/scheduler/scheduler_module.h"
#include "internal/modules/scheduler/wall_time.h"

namespace belmoric::scheduler {

namespace {

std::string_view TriggerName(Trigger trigger) {
  switch (trigger) {
    case Trigger::kCron:
      return "cron";
    case Trigger::kOneTime:
      return "one_time";
    case Trigger::kCatchUp:
      return "catch_up";
  }
  return "";
}

std::string FireEvent(const ScheduleDefinition& definition, const std::string& fired_at,
                      Trigger trigger, std::chrono::nanoseconds jitter_applied) {
  base::gojson::Writer writer;
  writer.BeginObject();
  writer.Key("schedule_id").String(definition.ScheduleID);
  writer.Key("plugin_name").String(definition.PluginName);
  writer.Key("action").String(definition.Action);
  writer.Key("fired_at").String(fired_at);
  writer.Key("source").String(TriggerName(trigger));
  if (jitter_applied > std::chrono::nanoseconds(0)) {
    writer.Key("jitter_applied").String(base::DurationString(jitter_applied));
  }
  writer.EndObject();
  // Strings only: the writer has nothing to refuse.
  return std::move(writer).Finish().value();
}

}  // namespace

std::chrono::nanoseconds SchedulerModule::drawJitter(const ScheduleDefinition& definition) {
  if (definition.Jitter.empty()) return {};
  auto max = base::ParseGoDuration(definition.Jitter);
  if (!max || *max <= std::chrono::nanoseconds(0)) return {};
  const std::chrono::nanoseconds delay = jitter_(*max);
  logger_.Info("applying jitter before fire", "schedule_id", definition.ScheduleID, "jitter", delay,
               "jitter_max", *max);
  return delay;
}

bool SchedulerModule::fireAsync(Trigger trigger, const ScheduleDefinition& definition) {
  if (stopping_) return false;
  firings_.Go("scheduler catch-up firing", [this, trigger, definition] {
    const std::chrono::nanoseconds delay = drawJitter(definition);
    // The jitter ends on Stop, and that firing sends and records nothing.
    if (delay > std::chrono::nanoseconds(0) && stopChan_.WaitFor(delay)) return;
    fire(trigger, definition, {.hash = HashDefinition(definition)}, delay);
  });
  return true;
}

void SchedulerModule::fire(Trigger trigger, const ScheduleDefinition& definition,
                           const FiringOwner& owner, std::chrono::nanoseconds jitter_applied) {
  const std::string fired_at = UTCText(WholeSeconds(options_.clock->Now()));
  const std::string topic = definition.Action + "_" + definition.PluginName;
  logger_.Info("schedule fired", "schedule_id", definition.ScheduleID, "topic", topic, "source",
               TriggerName(trigger));

  std::string payload;
  if (!definition.Payload.empty()) {
    auto decoded = base::DecodeBase64(definition.Payload);
    if (decoded) {
      payload = std::move(*decoded);
    } else {
      logging::LogDegradation(logger_, "schedule payload omitted", "payload was not valid base64",
                              "dispatched command with empty payload",
                              "schedule payload decode failed", decoded.error(), "schedule_id",
                              definition.ScheduleID);
    }
  }
  const core::Metadata metadata = {{"bus_source", std::string(kModuleName)},
                                   {"schedule_id", definition.ScheduleID},
                                   {"bus_timestamp", fired_at}};

  std::optional<BuiltState> recorded;
  {
    base::WriterLock lock(mu_);
    // Only the row that still holds this firing's job (or, for catch-up, its definition) records
    // it: a replaced job's late run must not mark the new row.
    auto row = registry_.find(definition.ScheduleID);
    const bool owned =
        row != registry_.end() &&
        (owner.job_id.empty() ? row->second.Hash == owner.hash : row->second.JobID == owner.job_id);
    if (owned) {
      row->second.LastFiredAt = fired_at;
      if (definition.RunAt) {
        row->second.Status = "fired";
        row->second.JobID.reset();
        row->second.FiredRunAt = definition.RunAt;
        row->second.FiredForUnknownInstant = false;
      }
      recorded = buildRuntimeState();
    }
  }
  // In the data directory before the command goes out: a kill between the command and the
  // store's answer must not leave the next run without it.
  if (recorded && pending_) {
    pending_->Keep(recorded->generation, EncodeActualConfig(recorded->document));
  }

  if (auto published = msgBus_->Publish(std::string(core::kApiOnDemandExchange), topic,
                                        std::string(kCommandSource), metadata, payload);
      !published) {
    logger_.Error("failed to publish schedule command", "schedule_id", definition.ScheduleID,
                  "topic", topic, "error", published.error());
  }
  if (auto published = msgBus_->Publish(std::string(core::kSchedulerEventExchange),
                                        "schedule.fired", std::string(kModuleName), {},
                                        FireEvent(definition, fired_at, trigger, jitter_applied));
      !published) {
    logger_.Error("failed to publish fire event", "schedule_id", definition.ScheduleID, "error",
                  published.error());
  }
  // Last, so that a store seen means the command and the event are out; the record marks the
  // firing's end, after which its store has started or waits behind the one in flight.
  state_stores_.Request();
  logger_.Debug("runtime state store requested", "schedule_id", definition.ScheduleID);
}

}  // namespace belmoric::scheduler
