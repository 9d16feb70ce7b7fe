/*
 * Sends a script step's hexadecimal payload as raw bytes on the open rpc stream, waits for the
 * answer and turns it into JSON. A missing stream or malformed arguments fail the step before
 * anything is sent, while an answer that does not come in time is recorded as an ordinary outcome.
 */
#include "tests/testplugin/hex_request_steps.h"

#include <chrono>
#include <string>

#include "internal/base/hex.h"

namespace belmoric::testplugin {
namespace {

constexpr Millis kDefaultTimeout{5000};

base::Result<nlohmann::json> HexRequest(const Step& step, RpcStream* rpc) {
  if (!rpc) return base::Fail(base::Error("rpc-request-hex: no rpc stream is open"));
  auto payload = base::HexDecode(step.Get("payload_hex"));
  if (!payload) return base::Fail(base::Error("rpc-request-hex: payload_hex is no hexadecimal"));
  auto timeout = Number(step, "timeout_ms", kDefaultTimeout.count());
  if (!timeout) return base::Fail(timeout.error());
  const auto sent = std::chrono::steady_clock::now();
  const std::string id = rpc->SendRequest(step.Get("exchange"), step.Get("method"), *payload);
  auto response = rpc->WaitResponse(id, Millis(*timeout));
  const auto elapsed =
      std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - sent).count();
  nlohmann::json outcome;
  if (!response) {
    outcome = {{"code", static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED)},
               {"message", "no answer to " + id},
               {"elapsed_ms", elapsed}};
  } else {
    // Code 0 says only that an answer arrived; an error the answerer reports stands in "error".
    outcome = {{"code", 0},
               {"message", ""},
               {"response_hex", base::HexEncode(response->payload())},
               {"error", response->error()},
               {"elapsed_ms", elapsed}};
  }
  // The record is handed back inside the outcome, not written here, since it may appear only once
  // the answer is in the transcript.
  if (step.args.contains("tag")) {
    outcome[kAnnouncementKey] = {{"level", "info"},
                                 {"msg", "hex request " + step.Get("tag") + " answered"}};
  }
  return outcome;
}

}  // namespace

std::optional<base::Result<nlohmann::json>> RunHexRequestStep(const Step& step, RpcStream* rpc) {
  if (step.verb == "rpc-request-hex") return HexRequest(step, rpc);
  return std::nullopt;
}

}  // namespace belmoric::testplugin
