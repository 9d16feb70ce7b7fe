#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/result.h"
#include "tests/testplugin/step.h"
#include "tests/testplugin/test_plugin.h"

namespace belmoric::testplugin {

// Steps that let a test see what the agent asked of a plugin, and pace a plugin from outside:
//   rpc-record path=P                 answers every AGENT_REQUEST on the open rpc stream with an
//                                     empty payload and appends it to the file P as one JSON line
//                                     {"exchange", "method", "metadata", "payload_hex"}; the n-th
//                                     one also writes a JSON record "agent request <n> recorded" to
//                                     stderr
//   await-file path=P [timeout_ms=N]  goes on once the file P exists
// Empty when `step` is neither; `rpc` is the open rpc stream, if any.
std::optional<base::Result<nlohmann::json>> RunRecordStep(const Step& step, RpcStream* rpc);

}  // namespace belmoric::testplugin
