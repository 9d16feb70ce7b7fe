/*
 * Reads the JSON requests and writes the JSON replies of plugin control. The decoders first pass
 * the payload through DecodeObject, then pull the members out with a MemberReader, which gathers
 * type errors so that they can be judged once at the end. They differ in what an error means: the
 * list request returns it beside what was read, the autostart request becomes nothing, and the
 * pending upgrade fails as a whole. The encoders put their keys in a fixed order into a Writer of
 * their own and return its text, while writePendingUpgradeStatus uses the caller's Writer, so its
 * object can sit inside a larger record.
 */
#include "internal/modules/plugin_runtime/control_records.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "internal/base/gojson.h"
#include "internal/base/gojson_members.h"

namespace belmoric::plugin_runtime {

namespace {

using base::gojson::Document;
using base::gojson::MemberReader;

// A payload of JSON null gets through as well as an object, so a caller has to cope with a null
// document; parseAutostartRequest tests for it.
base::Result<Document> DecodeObject(std::string_view payload, std::string_view record) {
  auto json = base::gojson::DecodeNumberLiterals(payload);
  if (!json) return base::Fail(json.error());
  if (auto object = base::gojson::ObjectOrNull(*json, record); !object) {
    return base::Fail(object.error());
  }
  return json;
}

}  // namespace

std::optional<base::Error> decodePluginListRequest(std::string_view payload,
                                                   PluginListRequest& out) {
  auto json = DecodeObject(payload, "PluginListRequest");
  if (!json) return json.error();
  MemberReader reader("PluginListRequest");
  // A bad `only` does not stop `except` from being read. When both are bad, the error of `only` is
  // the one returned, because it is read first.
  reader.Strings(MemberReader::Member(*json, "only"), "only", out.only);
  reader.Strings(MemberReader::Member(*json, "except"), "except", out.except);
  return reader.FirstError();
}

std::optional<AutostartRequest> parseAutostartRequest(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  auto json = DecodeObject(payload, "AutostartRequest");
  if (!json || json->is_null()) return std::nullopt;
  AutostartRequest request;
  MemberReader reader("AutostartRequest");
  reader.Strings(MemberReader::Member(*json, "ordered_names"), "ordered_names",
                 request.ordered_names);
  // Missing or null versions leave the map empty and the request still stands. A versions member
  // of another type, or one version that is no string, drops the whole request:
  // {"ordered_names":["a"],"versions":{"a":1}} gives nothing although its names are good.
  if (auto versions = json->find("versions"); versions != json->end() && !versions->is_null()) {
    if (!versions->is_object()) return std::nullopt;
    for (const auto& [name, version] : versions->items()) {
      if (!version.is_string()) return std::nullopt;
      request.versions[name] = version.get<std::string>();
    }
  }
  if (reader.FirstError() || request.ordered_names.empty()) return std::nullopt;
  return request;
}

// Both members are written even when they are empty, so an empty result reads
// {"started":[],"failed":{}}. The started names keep their order, while the failed ones come out
// sorted by the map's keys.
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

// The vector is taken by value because it is sorted in place. Entries that compare equal have the
// same name and version, so the unstable sort cannot change the text.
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
  auto json = DecodeObject(payload, "pendingUpgradeStatus");
  if (!json) return base::Fail(json.error());
  PendingUpgradeStatus status;
  MemberReader reader("pendingUpgradeStatus");
  // Pairs each JSON key with the field it fills; the names differ for "class", which goes to
  // workload_class. The pointers lead into `status`, so the table must not outlive it.
  const std::pair<const char*, std::string*> strings[] = {
      {"plugin", &status.plugin},
      {"target_version", &status.target_version},
      {"reason", &status.reason},
      {"class", &status.workload_class},
      {"detail", &status.detail},
      {"deferral_id", &status.deferral_id},
      {"blocking_plugin", &status.blocking_plugin},
  };
  for (const auto& [key, field] : strings)
    reader.String(MemberReader::Member(*json, key), key, *field);
  // The deadline is read from the number as written, as an int64 field: a double would round it
  // above 2^53 and let 1e3 through.
  reader.Int64(MemberReader::Member(*json, "deadline_unix"), "deadline_unix", status.deadline_unix);
  // One bad member discards all that was read, so a caller gets either a complete status or an
  // error.
  if (auto read = reader.Finish(); !read) return base::Fail(read.error());
  return status;
}

// The members left out are the ones whose value equals the default of a fresh status, so
// decodePendingUpgradeStatus restores them unchanged. The other strings are written even when
// empty.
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
