#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/result.h"
#include "tests/testplugin/step.h"
#include "tests/testplugin/test_plugin.h"

namespace belmoric::testplugin {

// Many requests in a row, as a plugin in a loop sends them:
//   rpc-flood exchange=E (method=M | method_hex=H) (count=N | ms=N) [window=W]
//       sends PLUGIN_REQUESTs on the open rpc stream, at most W (16 by default) unanswered at a
//       time, N of them or for N ms, then waits up to 30 s for the last answers; records
//       {"sent", "answered", "failed"} (failed: answers that carry an error). method_hex gives
//       the method as bytes, for one no script line can hold.
// Empty when `step` is no such step; `rpc` is the open rpc stream, if any.
std::optional<base::Result<nlohmann::json>> RunFloodStep(const Step& step, RpcStream* rpc);

}  // namespace belmoric::testplugin
