/*
 * Writes the schedules' run-time state as JSON and reads back the part needed after a restart. The
 * two directions are not symmetrical: encoding writes the whole definition with status, times and
 * error, while decoding takes only four members of each entry. The definition's members come from
 * WriteDefinitionMembers, so a change there also changes the stored state.
 */
#include "internal/modules/scheduler/runtime_state.h"

#include "internal/base/gojson.h"
#include "internal/base/gojson_members.h"

namespace belmoric::scheduler {

std::string EncodeActualConfig(const ScheduleActualConfig& state) {
  base::gojson::Writer writer;
  writer.BeginObject().Key("schedules").BeginArray();
  for (const auto& entry : state.Schedules) {
    writer.BeginObject();
    // The zone is written here even when it is empty, unlike in the schedules document.
    WriteDefinitionMembers(writer, entry.definition, true);
    writer.Key("status").String(entry.Status);
    if (entry.LastFiredAt) writer.Key("last_fired_at").String(*entry.LastFiredAt);
    if (entry.NextFireAt) writer.Key("next_fire_at").String(*entry.NextFireAt);
    if (!entry.Error.empty()) writer.Key("error").String(entry.Error);
    writer.EndObject();
  }
  writer.EndArray().EndObject();
  // Strings and booleans only: the writer has nothing to refuse.
  return std::move(writer).Finish().value();
}

base::Result<std::vector<StoredFiring>> DecodeStoredFirings(std::string_view document) {
  using base::gojson::MemberReader;
  auto parsed = base::gojson::DecodeNumberLiterals(document);
  if (!parsed) return base::Fail(parsed.error());
  std::vector<StoredFiring> firings;
  MemberReader reader("ScheduleActualConfig");
  if (reader.Top(*parsed, "scheduler.ScheduleActualConfig")) {
    const base::gojson::Document& schedules = MemberReader::Member(*parsed, "schedules");
    if (reader.Array(schedules, "schedules", "[]scheduler.ScheduleActualEntry")) {
      // Built on `reader`, so that a mismatch inside an entry surfaces in the one reader.Finish()
      // below.
      MemberReader entries(reader, "ScheduleActualEntry", "schedules");
      for (const base::gojson::Document& entry : schedules) {
        // An entry that is not taken as an object adds no firing, whereas DecodeScheduleConfig
        // keeps an empty definition in its place.
        if (!reader.Object(entry, "schedules", "scheduler.ScheduleActualEntry")) continue;
        StoredFiring& firing = firings.emplace_back();
        // The last three targets are optionals, so a member that is absent or null stays distinct
        // from an empty string.
        entries.String(MemberReader::Member(entry, "schedule_id"), "schedule_id",
                       firing.ScheduleID);
        entries.String(MemberReader::Member(entry, "last_fired_at"), "last_fired_at",
                       firing.LastFiredAt);
        entries.String(MemberReader::Member(entry, "status"), "status", firing.Status);
        entries.String(MemberReader::Member(entry, "run_at"), "run_at", firing.RunAt);
      }
    }
  }
  // One mismatch refuses the whole document: the firings already collected are dropped with it.
  if (auto read = reader.Finish(); !read) return base::Fail(read.error());
  return firings;
}

}  // namespace belmoric::scheduler
