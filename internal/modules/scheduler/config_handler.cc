/*
 * Connects the configuration-sync engine to the scheduler module. Validate checks a document
 * without touching the scheduler, Apply passes it to the module's apply and then requests a store
 * of the resulting state, and GetActual encodes the definitions that the module reports. The
 * handler has no state of its own: it works on the scheduler's fields under the scheduler's mu_,
 * which it releases before calling the longer operations.
 */
#include "internal/modules/scheduler/config_handler.h"

#include "internal/base/go_quote.h"
#include "internal/base/gojson_members.h"

namespace belmoric::scheduler {

namespace {

// That exactly one of cron and run_at must be set is not expressed here; ValidateSchedule enforces
// it.
constexpr std::string_view kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "properties": {
    "schedules": {
      "type": "array",
      "default": [],
      "items": {
        "type": "object",
        "properties": {
          "schedule_id": {"type": "string"},
          "plugin_name": {"type": "string"},
          "action": {"type": "string"},
          "cron": {"type": "string"},
          "run_at": {"type": "string"},
          "timezone": {"type": "string", "default": "UTC"},
          "enabled": {"type": "boolean", "default": true},
          "catch_up": {"type": "boolean", "default": false},
          "jitter": {"type": "string", "default": ""},
          "payload": {"type": "string", "default": ""}
        },
        "required": ["schedule_id", "plugin_name", "action"],
        "additionalProperties": false
      }
    }
  },
  "required": ["schedules"],
  "additionalProperties": false
})";

}  // namespace

base::Result<> SchedulerConfigHandler::Validate(std::string_view document) {
  auto parsed = base::gojson::DecodeNumberLiterals(document);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "invalid schedule config JSON"));
  if (auto object = base::gojson::ObjectOrNull(*parsed, "map[string]json.RawMessage"); !object) {
    return base::Fail(base::Wrap(object.error(), "invalid schedule config JSON"));
  }
  // The typed decoder treats an absent "schedules" like null, so its presence is checked on the
  // raw document. {} is refused here, as is a bare null, while {"schedules":null} goes on and
  // decodes to no schedules.
  if (!parsed->is_object() || !parsed->contains("schedules")) {
    return base::Fail(base::Errorf("missing required field {}", base::GoQuote("schedules")));
  }
  auto config = DecodeScheduleConfig(document);
  if (!config) return base::Fail(base::Wrap(config.error(), "invalid schedule config JSON"));
  for (const ScheduleDefinition& definition : config->Schedules) {
    // The first schedule that breaks a rule ends the check, and its quoted id is added to the
    // error.
    if (auto valid = ValidateSchedule(definition); !valid) {
      return base::Fail(
          base::Wrapf(valid.error(), "schedule {}", base::GoQuote(definition.ScheduleID)));
    }
  }
  return {};
}

base::Result<> SchedulerConfigHandler::Apply(std::string_view document) {
  bool unread_before_first = false;
  {
    base::ReaderLock lock(scheduler_.mu_);
    // Both fields are read under one shared lock, which is released before preloadRuntimeState is
    // called.
    unread_before_first = !scheduler_.firstApplyDone_ && scheduler_.runtimeStateUnread_;
  }
  // The first apply's catch-up decides by the last-fired times: a state that could not be read
  // when the database was first ready is read now.
  if (unread_before_first) scheduler_.preloadRuntimeState();
  bool first_apply = false;
  {
    base::WriterLock lock(scheduler_.mu_);
    // Read and set under one exclusive lock, so that of two concurrent calls only one counts as
    // first. The flag is set before apply runs, so a first apply that fails uses it up too.
    first_apply = !scheduler_.firstApplyDone_;
    scheduler_.firstApplyDone_ = true;
  }
  if (auto applied = scheduler_.apply(document, first_apply); !applied) {
    return base::Fail(base::Wrap(applied.error(), "apply schedule config"));
  }
  // Through the one writer of the stored state, so that a firing's newer state stored meanwhile
  // is not overwritten by this one; a failed store is only logged.
  scheduler_.state_stores_.RequestAndWait();
  return {};
}

std::string SchedulerConfigHandler::Schema() {
  return std::string(kSchema);
}

base::Result<std::optional<std::string>> SchedulerConfigHandler::GetActual() {
  // The shared lock covers both building and encoding, so the document shows one consistent set of
  // definitions.
  base::ReaderLock lock(scheduler_.mu_);
  return EncodeScheduleConfig(scheduler_.buildDesiredState());
}

}  // namespace belmoric::scheduler
