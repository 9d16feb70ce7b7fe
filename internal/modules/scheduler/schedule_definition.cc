#include "internal/modules/scheduler/schedule_definition.h"

#include "internal/base/go_duration.h"
#include "internal/base/go_quote.h"
#include "internal/base/rfc3339.h"
#include "internal/cron/zone.h"
#include "plugin-sdk/sdk/configsync/compute_hash.h"

namespace belmoric::scheduler {

namespace {

using Json = nlohmann::json;

// Reads the members of one definition object, keeping the first kind mismatch.
class DefinitionReader {
 public:
  explicit DefinitionReader(std::optional<base::Error>& first) : first_(first) {}

  // A string member into a string or an optional string.
  template <class Out>
  void String(const Json& object, std::string_view key, Out& out) {
    const Json* value = Member(object, key);
    if (value == nullptr) return;
    if (value->is_string()) {
      out = value->get<std::string>();
    } else {
      Mismatch(*value, key, "string");
    }
  }
  void Bool(const Json& object, std::string_view key, bool& out) {
    const Json* value = Member(object, key);
    if (value == nullptr) return;
    if (value->is_boolean()) {
      out = value->get<bool>();
    } else {
      Mismatch(*value, key, "bool");
    }
  }

 private:
  // Null reads as absent.
  static const Json* Member(const Json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
  }
  void Mismatch(const Json& value, std::string_view key, std::string_view type) {
    if (first_) return;
    first_ = base::Errorf(
        "json: cannot unmarshal {} into Go struct field ScheduleDefinition.schedules.{} of type {}",
        JsonKind(value), key, type);
  }

  std::optional<base::Error>& first_;
};

ScheduleDefinition ReadDefinition(const Json& object, std::optional<base::Error>& first) {
  ScheduleDefinition definition;
  DefinitionReader reader(first);
  reader.String(object, "schedule_id", definition.ScheduleID);
  reader.String(object, "plugin_name", definition.PluginName);
  reader.String(object, "action", definition.Action);
  reader.String(object, "cron", definition.Cron);
  reader.String(object, "run_at", definition.RunAt);
  reader.String(object, "timezone", definition.Timezone);
  reader.Bool(object, "enabled", definition.Enabled);
  reader.Bool(object, "catch_up", definition.CatchUp);
  reader.String(object, "jitter", definition.Jitter);
  reader.String(object, "payload", definition.Payload);
  return definition;
}

}  // namespace

std::string_view JsonKind(const Json& value) {
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  return "object";
}

base::Result<ScheduleConfig> DecodeScheduleConfig(std::string_view document) {
  auto parsed = base::gojson::Decode(document);
  if (!parsed) return base::Fail(parsed.error());
  ScheduleConfig config;
  if (parsed->is_null()) return config;
  if (!parsed->is_object()) {
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into Go value of type scheduler.ScheduleConfig",
                     JsonKind(*parsed)));
  }
  auto schedules = parsed->find("schedules");
  if (schedules == parsed->end() || schedules->is_null()) return config;
  if (!schedules->is_array()) {
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into Go struct field "
                     "ScheduleConfig.schedules of type []scheduler.ScheduleDefinition",
                     JsonKind(*schedules)));
  }
  std::optional<base::Error> first;
  for (const Json& item : *schedules) {
    if (item.is_null()) {
      config.Schedules.emplace_back();
    } else if (!item.is_object()) {
      if (!first) {
        first = base::Errorf(
            "json: cannot unmarshal {} into Go struct field "
            "ScheduleConfig.schedules of type scheduler.ScheduleDefinition",
            JsonKind(item));
      }
      config.Schedules.emplace_back();
    } else {
      config.Schedules.push_back(ReadDefinition(item, first));
    }
  }
  if (first) return base::Fail(*first);
  return config;
}

void WriteDefinitionMembers(base::gojson::Writer& writer, const ScheduleDefinition& definition,
                            bool always_zone) {
  writer.Key("schedule_id").String(definition.ScheduleID);
  writer.Key("plugin_name").String(definition.PluginName);
  writer.Key("action").String(definition.Action);
  if (!definition.Cron.empty()) writer.Key("cron").String(definition.Cron);
  if (definition.RunAt) writer.Key("run_at").String(*definition.RunAt);
  if (always_zone || !definition.Timezone.empty()) {
    writer.Key("timezone").String(definition.Timezone);
  }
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

std::string HashDefinition(ScheduleDefinition definition) {
  if (definition.Timezone.empty()) definition.Timezone = "UTC";
  base::gojson::Writer writer;
  WriteDefinition(writer, definition);
  return configsync::ComputeHash(std::move(writer).Finish().value()).value();
}

base::Result<> ValidateSchedule(const ScheduleDefinition& definition) {
  if (definition.ScheduleID.empty()) return base::Fail(base::Error("schedule_id is required"));
  if (definition.PluginName.empty()) return base::Fail(base::Error("plugin_name is required"));
  if (definition.Action.empty()) return base::Fail(base::Error("action is required"));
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
  if (!definition.Timezone.empty()) {
    if (auto zone = cron::LoadZone(definition.Timezone); !zone) {
      return base::Fail(
          base::Wrapf(zone.error(), "invalid timezone {}", base::GoQuote(definition.Timezone)));
    }
  }
  if (!definition.Jitter.empty()) {
    if (auto jitter = base::ParseGoDuration(definition.Jitter); !jitter) {
      return base::Fail(base::Wrapf(jitter.error(), "invalid jitter duration {}",
                                    base::GoQuote(definition.Jitter)));
    }
  }
  return {};
}

}  // namespace belmoric::scheduler
