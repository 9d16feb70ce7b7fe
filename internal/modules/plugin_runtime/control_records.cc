#include "internal/modules/plugin_runtime/control_records.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "internal/base/go_parse.h"
#include "internal/base/gojson.h"
#include "internal/base/gojson_literals.h"

namespace belmoric::plugin_runtime {

namespace {

// The JSON kind names of the Go decoder's type errors.
std::string_view KindName(const nlohmann::json& value) {
  if (value.is_string()) return "string";
  if (value.is_number() || base::gojson::NumberLiteral(value)) return "number";
  if (value.is_boolean()) return "bool";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "null";
}

base::Error TypeError(const nlohmann::json& value, std::string_view record, std::string_view field,
                      std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                      KindName(value), record, field, type);
}

void Remember(std::optional<base::Error>& first, base::Error error) {
  if (!first) first = std::move(error);
}

// A []string member; null leaves `out` untouched as Go does.
void DecodeStrings(const nlohmann::json& object, std::string_view record, const char* key,
                   std::vector<std::string>& out, std::optional<base::Error>& first) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return;
  if (!found->is_array()) {
    Remember(first, TypeError(*found, record, key, "[]string"));
    return;
  }
  std::vector<std::string> names;
  for (const auto& element : *found) {
    if (element.is_string()) {
      names.push_back(element.get<std::string>());
    } else {
      if (!element.is_null()) Remember(first, TypeError(element, record, key, "string"));
      names.emplace_back();
    }
  }
  out = std::move(names);
}

base::Result<nlohmann::json> DecodeObject(std::string_view payload, std::string_view record,
                                          bool number_literals = false) {
  auto json =
      number_literals ? base::gojson::DecodeNumberLiterals(payload) : base::gojson::Decode(payload);
  if (!json) return base::Fail(json.error());
  if (!json->is_object() && !json->is_null()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into Go value of type {}",
                                   KindName(*json), record));
  }
  return json;
}

}  // namespace

std::optional<base::Error> decodePluginListRequest(std::string_view payload,
                                                   PluginListRequest& out) {
  auto json = DecodeObject(payload, "PluginListRequest");
  if (!json) return json.error();
  if (json->is_null()) return std::nullopt;
  std::optional<base::Error> first;
  DecodeStrings(*json, "PluginListRequest", "only", out.only, first);
  DecodeStrings(*json, "PluginListRequest", "except", out.except, first);
  return first;
}

std::optional<AutostartRequest> parseAutostartRequest(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  auto json = DecodeObject(payload, "AutostartRequest");
  if (!json || json->is_null()) return std::nullopt;
  AutostartRequest request;
  std::optional<base::Error> first;
  DecodeStrings(*json, "AutostartRequest", "ordered_names", request.ordered_names, first);
  if (auto versions = json->find("versions"); versions != json->end() && !versions->is_null()) {
    if (!versions->is_object()) return std::nullopt;
    for (const auto& [name, version] : versions->items()) {
      if (!version.is_string()) return std::nullopt;
      request.versions[name] = version.get<std::string>();
    }
  }
  if (first || request.ordered_names.empty()) return std::nullopt;
  return request;
}

base::Result<std::string> encodeAutostartResult(const AutostartResult& result) {
  base::gojson::Writer out;
  out.BeginObject().Key("started").BeginArray();
  for (const std::string& name : result.started)
    out.String(name);
  out.EndArray().Key("failed").BeginObject();
  for (const auto& [name, error] : result.failed)
    out.Key(name).String(error);
  out.EndObject().EndObject();
  return std::move(out).Finish();
}

base::Result<std::string> encodeExpectedHostTransitionReply(bool active,
                                                            const std::string& transition_id,
                                                            std::uint64_t revision) {
  base::gojson::Writer out;
  out.BeginObject().Key("active").Bool(active);
  if (!transition_id.empty()) out.Key("transition_id").String(transition_id);
  if (revision != 0) out.Key("revision").Uint(revision);
  out.EndObject();
  return std::move(out).Finish();
}

base::Result<std::string> encodeRunningPlugins(std::vector<RunningPluginStatus> plugins) {
  std::sort(plugins.begin(), plugins.end(), [](const auto& a, const auto& b) {
    return std::tie(a.name, a.version) < std::tie(b.name, b.version);
  });
  base::gojson::Writer out;
  out.BeginArray();
  for (const auto& plugin : plugins)
    out.BeginObject()
        .Key("name")
        .String(plugin.name)
        .Key("version")
        .String(plugin.version)
        .EndObject();
  out.EndArray();
  return std::move(out).Finish();
}

base::Result<std::string> encodeWorkloadStateReply(bool busy, const std::string& workload_class,
                                                   const std::string& detail) {
  base::gojson::Writer out;
  out.BeginObject().Key("busy").Bool(busy);
  if (!workload_class.empty()) out.Key("class").String(workload_class);
  if (!detail.empty()) out.Key("detail").String(detail);
  out.EndObject();
  return std::move(out).Finish();
}

base::Result<PendingUpgradeStatus> decodePendingUpgradeStatus(std::string_view payload) {
  // Numbers as written: the deadline is an int64 field, read by its own rules rather than through
  // a double, which would round it above 2^53 and let 1e3 through.
  auto json = DecodeObject(payload, "pendingUpgradeStatus", /*number_literals=*/true);
  if (!json) return base::Fail(json.error());
  PendingUpgradeStatus status;
  if (json->is_null()) return status;
  const std::pair<const char*, std::string*> strings[] = {
      {"plugin", &status.plugin},
      {"target_version", &status.target_version},
      {"reason", &status.reason},
      {"class", &status.workload_class},
      {"detail", &status.detail},
      {"deferral_id", &status.deferral_id},
      {"blocking_plugin", &status.blocking_plugin},
  };
  for (const auto& [key, field] : strings) {
    auto found = json->find(key);
    if (found == json->end() || found->is_null()) continue;
    if (!found->is_string()) {
      return base::Fail(TypeError(*found, "pendingUpgradeStatus", key, "string"));
    }
    *field = found->get<std::string>();
  }
  if (auto found = json->find("deadline_unix"); found != json->end() && !found->is_null()) {
    const auto literal = base::gojson::NumberLiteral(*found);
    if (!literal) {
      return base::Fail(TypeError(*found, "pendingUpgradeStatus", "deadline_unix", "int64"));
    }
    auto value = base::GoParseInt(*literal);
    if (!value) {
      return base::Fail(
          base::Errorf("json: cannot unmarshal number {} into Go struct field {}.{} of type int64",
                       *literal, "pendingUpgradeStatus", "deadline_unix"));
    }
    status.deadline_unix = *value;
  }
  return status;
}

void writePendingUpgradeStatus(base::gojson::Writer& out, const PendingUpgradeStatus& status) {
  out.BeginObject();
  out.Key("plugin").String(status.plugin);
  out.Key("target_version").String(status.target_version);
  out.Key("reason").String(status.reason);
  if (!status.workload_class.empty()) out.Key("class").String(status.workload_class);
  if (!status.detail.empty()) out.Key("detail").String(status.detail);
  if (status.deadline_unix != 0) out.Key("deadline_unix").Int(status.deadline_unix);
  out.Key("deferral_id").String(status.deferral_id);
  out.Key("blocking_plugin").String(status.blocking_plugin);
  out.EndObject();
}

}  // namespace belmoric::plugin_runtime
