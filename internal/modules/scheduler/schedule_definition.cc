/*
 * Decodes, encodes, hashes and checks schedule definitions. Decoding judges only the JSON types
 * and leaves absent members empty, so ValidateSchedule has to run afterwards to find missing or
 * contradictory values. The document encoding, the hash and the stored run-time state share
 * WriteDefinitionMembers, which makes its member order and omission rules part of each hash.
 */
#include "internal/modules/scheduler/schedule_definition.h"

#include "internal/base/go_duration.h"
#include "internal/base/go_quote.h"
#include "internal/base/gojson_members.h"
#include "internal/base/rfc3339.h"
#include "internal/cron/zone.h"
#include "plugin-sdk/sdk/configsync/compute_hash.h"

namespace belmoric::scheduler {

namespace {

using base::gojson::Document;
using base::gojson::MemberReader;

ScheduleDefinition ReadDefinition(const Document& object, MemberReader& reader) {
  ScheduleDefinition definition;
  // `out` is generic because run_at goes into an optional while the others are plain strings.
  // ValidateSchedule relies on that to tell an absent run_at from an empty one.
  auto string = [&](std::string_view key, auto& out) {
    reader.String(MemberReader::Member(object, key), key, out);
  };
  auto boolean = [&](std::string_view key, bool& out) {
    reader.Bool(MemberReader::Member(object, key), key, out);
  };
  // The order of these reads matters for errors: when both schedule_id and enabled have the wrong
  // type, the one reported is schedule_id, even if enabled comes first in the text.
  string("schedule_id", definition.ScheduleID);
  string("plugin_name", definition.PluginName);
  string("action", definition.Action);
  string("cron", definition.Cron);
  string("run_at", definition.RunAt);
  string("timezone", definition.Timezone);
  boolean("enabled", definition.Enabled);
  boolean("catch_up", definition.CatchUp);
  string("jitter", definition.Jitter);
  string("payload", definition.Payload);
  return definition;
}

}  // namespace

base::Result<ScheduleConfig> DecodeScheduleConfig(std::string_view document) {
  auto parsed = base::gojson::DecodeNumberLiterals(document);
  if (!parsed) return base::Fail(parsed.error());
  ScheduleConfig config;
  MemberReader reader("ScheduleConfig");
  if (reader.Top(*parsed, "scheduler.ScheduleConfig")) {
    const Document& schedules = MemberReader::Member(*parsed, "schedules");
    if (reader.Array(schedules, "schedules", "[]scheduler.ScheduleDefinition")) {
      MemberReader definitions(reader, "ScheduleDefinition", "schedules");
      for (const Document& item : schedules) {
        // Each array item yields one definition, so positions match the document. A null item
        // becomes an empty definition, which ValidateSchedule then refuses with "schedule_id is
        // required".
        const bool object = reader.Object(item, "schedules", "scheduler.ScheduleDefinition");
        config.Schedules.push_back(object ? ReadDefinition(item, definitions)
                                          : ScheduleDefinition{});
      }
    }
  }
  // Mismatches are collected by the reader while the loop goes on, and they surface only here, so
  // `config` must not be used before this check.
  if (auto read = reader.Finish(); !read) return base::Fail(read.error());
  return config;
}

void WriteDefinitionMembers(base::gojson::Writer& writer, const ScheduleDefinition& definition,
                            bool always_zone) {
  writer.Key("schedule_id").String(definition.ScheduleID);
  writer.Key("plugin_name").String(definition.PluginName);
  writer.Key("action").String(definition.Action);
  if (!definition.Cron.empty()) writer.Key("cron").String(definition.Cron);
  // Tested for presence, not content: a run_at that is set but empty is still written, whereas an
  // empty cron is left out.
  if (definition.RunAt) writer.Key("run_at").String(*definition.RunAt);
  if (always_zone || !definition.Timezone.empty()) {
    writer.Key("timezone").String(definition.Timezone);
  }
  // Both flags are written even when false, so that the text does not depend on a reader's
  // default.
  writer.Key("enabled").Bool(definition.Enabled);
  writer.Key("catch_up").Bool(definition.CatchUp);
  if (!definition.Jitter.empty()) writer.Key("jitter").String(definition.Jitter);
  if (!definition.Payload.empty()) writer.Key("payload").String(definition.Payload);
}

void WriteDefinition(base::gojson::Writer& writer, const ScheduleDefinition& definition) {
  writer.BeginObject();
  WriteDefinitionMembers(writer, definition, false);
  writer.EndObject();
}

std::string EncodeScheduleConfig(const ScheduleConfig& config) {
  base::gojson::Writer writer;
  writer.BeginObject().Key("schedules").BeginArray();
  for (const auto& definition : config.Schedules)
    WriteDefinition(writer, definition);
  writer.EndArray().EndObject();
  // Strings and booleans only: the writer has nothing to refuse.
  return std::move(writer).Finish().value();
}

// Taken by value, so that filling in the zone leaves the caller's definition unchanged.
std::string HashDefinition(ScheduleDefinition definition) {
  // Only the empty zone is normalised. "" and "UTC" hash alike, but another name for the same
  // zone, such as "Etc/UTC", gives a different hash.
  if (definition.Timezone.empty()) definition.Timezone = "UTC";
  base::gojson::Writer writer;
  WriteDefinition(writer, definition);
  // Any change to the member order, the names or the omission rules changes the hash of an
  // otherwise unchanged schedule.
  return configsync::ComputeHash(std::move(writer).Finish().value()).value();
}

base::Result<> ValidateSchedule(const ScheduleDefinition& definition) {
  if (definition.ScheduleID.empty()) return base::Fail(base::Error("schedule_id is required"));
  if (definition.PluginName.empty()) return base::Fail(base::Error("plugin_name is required"));
  if (definition.Action.empty()) return base::Fail(base::Error("action is required"));
  // Cron and run_at exclude each other: neither set fails inside this branch, both set fails in
  // the else branch, and only a lone run_at is parsed. A run_at of "" counts as set and fails as a
  // timestamp.
  if (definition.Cron.empty()) {
    if (!definition.RunAt) {
      return base::Fail(base::Error("exactly one of cron or run_at must be set"));
    }
    if (auto at = base::ParseRFC3339Seconds(*definition.RunAt); !at) {
      return base::Fail(base::Wrap(at.error(), "invalid run_at timestamp"));
    }
  } else if (definition.RunAt) {
    return base::Fail(base::Error("exactly one of cron or run_at must be set, got both"));
  }
  // An empty zone passes, since it stands for UTC in the hash as well.
  if (!definition.Timezone.empty()) {
    if (auto zone = cron::LoadZone(definition.Timezone); !zone) {
      return base::Fail(
          base::Wrapf(zone.error(), "invalid timezone {}", base::GoQuote(definition.Timezone)));
    }
  }
  if (!definition.Jitter.empty()) {
    // Parsed only to prove that the text is a duration. The value is dropped, so "-5s" passes.
    if (auto jitter = base::ParseGoDuration(definition.Jitter); !jitter) {
      return base::Fail(base::Wrapf(jitter.error(), "invalid jitter duration {}",
                                    base::GoQuote(definition.Jitter)));
    }
  }
  return {};
}

}  // namespace belmoric::scheduler
