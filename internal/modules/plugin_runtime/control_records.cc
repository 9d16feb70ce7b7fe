#include "internal/modules/plugin_runtime/control_records.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "internal/base/gojson.h"

namespace belmoric::plugin_runtime {

namespace {

// The JSON kind names of the Go decoder's type errors.
std::string_view KindName(const nlohmann::json& value) {
  if (value.is_string()) return "string";
  if (value.is_number()) return "number";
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

base::Result<nlohmann::json> DecodeObject(std::string_view payload, std::string_view record) {
  auto json = base::gojson::Decode(payload);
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

}  // namespace belmoric::plugin_runtime
