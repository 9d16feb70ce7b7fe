#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/result.h"
#include "tests/testplugin/step.h"
#include "tests/testplugin/test_plugin.h"

namespace belmoric::testplugin {

// A request whose payload and answer are binary, such as protobuf messages:
//   rpc-request-hex exchange=E method=M payload_hex=H [timeout_ms=N] [tag=T]
//       sends the bytes of H as a PLUGIN_REQUEST on the open rpc stream and records the answer
//       as {"code", "message", "response_hex", "error", "elapsed_ms"}; "code" 4 when no answer
//       came within N ms (5000 by default); with a tag, then writes a JSON record
//       "hex request T answered" to stderr once the answer is in the transcript
// Empty when `step` is no such step; `rpc` is the open rpc stream, if any.
std::optional<base::Result<nlohmann::json>> RunHexRequestStep(const Step& step, RpcStream* rpc);

}  // namespace belmoric::testplugin
