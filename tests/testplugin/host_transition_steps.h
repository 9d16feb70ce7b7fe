#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/result.h"
#include "tests/testplugin/step.h"
#include "tests/testplugin/test_plugin.h"

namespace belmoric::testplugin {

// The step by which the test plugin plays the "actions" plugin driving a host reboot:
//   host-transition method=prepare|query|restore transition=T [execution=E] [revision=N]
//                   [timeout_ms=M] [until=STATE [within_ms=W]]
// sends the request of that method to the agent on the open rpc stream, for a system reboot
// with a fixed 32-byte intent hash, and records the answer: its "error", or the decoded
// "receipt" (state, revision and each plugin's outcome and order, enums by their names). With
// `until`, it asks again while the answer is no receipt in STATE (a request that ran out of time
// included), for up to W ms, and records the last answer and how many requests it took ("asked"):
// an operation on several plugins may outlast the agent's limit on one request and go on behind
// it.
// Empty when `step` is not it; `rpc` is the open rpc stream, if any.
std::optional<base::Result<nlohmann::json>> RunHostTransitionStep(const Step& step, RpcStream* rpc);

}  // namespace belmoric::testplugin
