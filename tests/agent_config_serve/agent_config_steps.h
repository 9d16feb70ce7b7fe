#pragma once

// What the agent-configuration tests on the real program share: the documents they push, the
// steps by which the test plugin asks the agent and fills its store, and readers of what it
// recorded.
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "proto/config/config_sync.pb.h"
#include "tests/plugin_runtime/config_push_step.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests {

inline std::string RuntimeDocument(int heartbeat) {
  return R"({"heartbeat_interval_seconds":)" + std::to_string(heartbeat) +
         R"(,"plugin_start_timeout_seconds":60,"rpc_default_timeout_seconds":10,)"
         R"("manifest_interval_seconds":330,"manifest_connect_jitter_seconds":60})";
}

inline config::v1::ConfigSyncAck Ack(const nlohmann::json& line) {
  config::v1::ConfigSyncAck ack;
  EXPECT_TRUE(ack.ParseFromString(plugin_runtime::RecordedPayload(line)));
  return ack;
}

// The acknowledgement of one push; types are handled apart, so their acknowledgements may come
// in any order.
inline config::v1::ConfigSyncAck AckOf(const std::vector<nlohmann::json>& lines,
                                       const std::string& type, std::uint64_t version) {
  for (const auto& line : lines) {
    auto ack = Ack(line);
    if (ack.config_type() == type && ack.version() == version) return ack;
  }
  ADD_FAILURE() << "no acknowledgement of " << type << " version " << version;
  return {};
}

// True once `lines` hold an acknowledgement of `version` of `type`.
inline bool Acknowledged(const std::vector<nlohmann::json>& lines, const std::string& type,
                         std::uint64_t version) {
  for (const auto& line : plugin_runtime::Recorded(lines, "config.v1.ack")) {
    const auto ack = Ack(line);
    if (ack.config_type() == type && ack.version() == version) return true;
  }
  return false;
}

// The "get" of one key on "config.v1.service", as the transcript of the script holds its answer.
inline std::string ConfigGetStep(const std::string& key) {
  return "rpc-request exchange=config.v1.service method=get meta.X-Config-Key=" + key + "\n";
}

// The test plugin's step by which the "database" keeps `document` waiting in the stored slot of
// `type`, as it does with a document it received.
inline std::string StoredSlotStep(const std::string& type, std::uint64_t version,
                                  const std::string& document) {
  const nlohmann::json request = {{"config_type", type},
                                  {"config", base::EncodeBase64(document)},
                                  {"version", version},
                                  {"hash", plugin_runtime::ConfigHashOf(document)}};
  return "store-call method=set_stored_config payload=" + base::EncodeBase64(request.dump()) + "\n";
}

}  // namespace belmoric::tests
