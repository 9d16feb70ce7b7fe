#include "internal/logging/log_entry.h"

#include <utility>
#include <variant>

#include "internal/base/gojson.h"
#include "internal/base/rfc3339.h"
#include "internal/logging/level.h"
#include "internal/logging/overloaded.h"

namespace belmoric::logging {
namespace {

// The general JSON form of a value's type, as the collector has always received it: scalars as
// such, a duration as its nanoseconds, a time as RFC 3339 text, an error (which has no public
// fields) as an empty object, and a group as its list of key and (field-less) value pairs.
void WriteContextValue(base::gojson::Writer& json, const Value& value) {
  std::visit(Overloaded{
                 [&](const Value::Nil&) { json.Null(); },
                 [&](bool v) { json.Bool(v); },
                 [&](std::int64_t v) { json.Int(v); },
                 [&](std::uint64_t v) { json.Uint(v); },
                 [&](double v) { json.Float(v); },
                 [&](const std::string& v) { json.String(v); },
                 [&](const Value::Borrowed& v) { json.String(v.text); },
                 [&](std::chrono::nanoseconds v) { json.Int(v.count()); },
                 [&](const Value::Time& v) {
                   json.String(base::FormatRFC3339Nano(v.at, base::TimeZone::kLocal));
                 },
                 [&](const base::Error&) { json.BeginObject().EndObject(); },
                 [&](const nlohmann::json& v) { json.Value(v); },
                 [&](const Value::Group& members) {
                   json.BeginArray();
                   for (const Attr& member : members) {
                     json.BeginObject().Key("Key").String(member.key);
                     json.Key("Value").BeginObject().EndObject();
                     json.EndObject();
                   }
                   json.EndArray();
                 },
                 [&](const Value::Lazy&) { WriteContextValue(json, value.Resolve()); },
             },
             value.storage());
}

}  // namespace

// Each attribute by key, a later one replacing an earlier; none when the record has none.
std::optional<std::map<std::string, Value>> extractContext(const Record& record) {
  if (record.attrs.empty()) return std::nullopt;
  std::map<std::string, Value> context;
  // Values computed on demand are computed now: what they refer to may be gone by the time a
  // kept entry is sent.
  for (const Attr& attr : record.attrs) {
    context.insert_or_assign(attr.key, attr.value.IsLazy() ? attr.value.Resolve() : attr.value);
  }
  return context;
}

LogEntry MakeLogEntry(const Record& record) {
  LogEntry entry;
  entry.Timestamp =
      std::chrono::floor<std::chrono::seconds>(record.time.time_since_epoch()).count();
  entry.Level = LevelName(record.level);
  entry.Message = record.message;
  entry.Context = extractContext(record);
  if (!entry.Context) return entry;
  if (auto it = entry.Context->find("plugin"); it != entry.Context->end()) {
    if (const auto plugin = it->second.AsString()) {
      entry.Source = *plugin;
      entry.Context->erase(it);
    }
  }
  if (entry.Context->empty()) entry.Context.reset();
  return entry;
}

base::Result<std::string> EncodeLogBatch(const LogBatch& batch) {
  base::gojson::Writer json;
  json.BeginObject().Key("logs").BeginArray();
  for (const LogEntry& entry : batch.Logs) {
    json.BeginObject();
    json.Key("timestamp").Int(entry.Timestamp);
    json.Key("level").String(entry.Level);
    json.Key("message").String(entry.Message);
    json.Key("source").String(entry.Source);
    if (entry.Context) {
      json.Key("context").BeginObject();
      for (const auto& [key, value] : *entry.Context) {
        json.Key(key);
        WriteContextValue(json, value);
      }
      json.EndObject();
    }
    json.EndObject();
  }
  json.EndArray().Key("source").String(batch.Source).EndObject();
  return std::move(json).Finish();
}

}  // namespace belmoric::logging
