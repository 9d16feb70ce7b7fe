#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/gojson.h"
#include "internal/base/result.h"

// The JSON records of "plugin.v1.control", written member by member in their fixed key order
// and read with the Go decoder's rules.
namespace belmoric::plugin_runtime {

// The request of "stop_all_ordered" and of the list form of "start_all_ordered".
struct PluginListRequest {
  std::vector<std::string> only;
  std::vector<std::string> except;
};

// Decodes `payload` into `out` as the Go decoder would: a member of the wrong type is skipped (a
// list element of the wrong type reads as "") and decoding goes on; the first such error, or the
// syntax error of a payload that is no JSON at all, is returned.
std::optional<base::Error> decodePluginListRequest(std::string_view payload,
                                                   PluginListRequest& out);

// The ordered form of "start_all_ordered".
struct AutostartRequest {
  std::vector<std::string> ordered_names;
  std::map<std::string, std::string> versions;
};

// The ordered request in `payload`; nothing when it is empty, does not decode, or names no
// plugin, and the list form applies instead.
std::optional<AutostartRequest> parseAutostartRequest(std::string_view payload);

struct AutostartResult {
  std::vector<std::string> started;
  std::map<std::string, std::string> failed;
};
base::Result<std::string> encodeAutostartResult(const AutostartResult& result);

// The reply of "expected_host_transition": the id and revision are left out when empty or 0.
base::Result<std::string> encodeExpectedHostTransitionReply(bool active,
                                                            const std::string& transition_id,
                                                            std::uint64_t revision);

// One element of the "get_running_plugins" reply.
struct RunningPluginStatus {
  std::string name;
  std::string version;
};
// The JSON array of `plugins`, sorted by name and then version in byte order; [] when empty.
base::Result<std::string> encodeRunningPlugins(std::vector<RunningPluginStatus> plugins);

// The reply of "get_workload_state": class and detail are left out when empty.
base::Result<std::string> encodeWorkloadStateReply(bool busy, const std::string& workload_class,
                                                   const std::string& detail);

// An upgrade the plugin manager has deferred, as it reported it.
struct PendingUpgradeStatus {
  std::string plugin{};
  std::string target_version{};
  std::string reason{};
  std::string workload_class{};
  std::string detail{};
  std::int64_t deadline_unix = 0;
  std::string deferral_id{};
  std::string blocking_plugin{};
  bool operator==(const PendingUpgradeStatus&) const = default;
};
// Unknown keys are ignored and missing ones stay empty; a member of the wrong type fails.
base::Result<PendingUpgradeStatus> decodePendingUpgradeStatus(std::string_view payload);
// Class, detail and a zero deadline are left out.
void writePendingUpgradeStatus(base::gojson::Writer& out, const PendingUpgradeStatus& status);

}  // namespace belmoric::plugin_runtime
