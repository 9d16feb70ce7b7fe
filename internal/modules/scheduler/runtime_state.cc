#include "internal/modules/scheduler/runtime_state.h"

#include "internal/base/gojson.h"

namespace belmoric::scheduler {

namespace {

using Json = nlohmann::json;

base::Error Mismatch(const Json& value, std::string_view field, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into Go struct field {} of type {}",
                      JsonKind(value), field, type);
}

// A member of an entry that must be a string when present.
base::Result<std::optional<std::string>> StringMember(const Json& entry, std::string_view key) {
  auto found = entry.find(key);
  if (found == entry.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) {
    return base::Fail(
        Mismatch(*found, "ScheduleActualEntry.schedules." + std::string(key), "string"));
  }
  return found->get<std::string>();
}

}  // namespace

std::string EncodeActualConfig(const ScheduleActualConfig& state) {
  base::gojson::Writer writer;
  writer.BeginObject().Key("schedules").BeginArray();
  for (const auto& entry : state.Schedules) {
    writer.BeginObject();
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
  auto parsed = base::gojson::Decode(document);
  if (!parsed) return base::Fail(parsed.error());
  std::vector<StoredFiring> firings;
  if (parsed->is_null()) return firings;
  if (!parsed->is_object()) {
    return base::Fail(base::Errorf(
        "json: cannot unmarshal {} into Go value of type scheduler.ScheduleActualConfig",
        JsonKind(*parsed)));
  }
  auto schedules = parsed->find("schedules");
  if (schedules == parsed->end() || schedules->is_null()) return firings;
  if (!schedules->is_array()) {
    return base::Fail(
        Mismatch(*schedules, "ScheduleActualConfig.schedules", "[]scheduler.ScheduleActualEntry"));
  }
  for (const Json& entry : *schedules) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) {
      return base::Fail(
          Mismatch(entry, "ScheduleActualConfig.schedules", "scheduler.ScheduleActualEntry"));
    }
    auto id = StringMember(entry, "schedule_id");
    if (!id) return base::Fail(id.error());
    auto last_fired = StringMember(entry, "last_fired_at");
    if (!last_fired) return base::Fail(last_fired.error());
    firings.push_back({id->value_or(""), *last_fired});
  }
  return firings;
}

}  // namespace belmoric::scheduler
