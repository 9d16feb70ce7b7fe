#include "tests/testplugin/flood_steps.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/hex.h"

namespace belmoric::testplugin {
namespace {

constexpr Millis kLastAnswers{30'000};

base::Result<nlohmann::json> Flood(const Step& step, RpcStream* rpc) {
  if (!rpc) return base::Fail(base::Error("rpc-flood: no rpc stream is open"));
  std::string method = step.Get("method");
  if (step.args.contains("method_hex")) {
    auto bytes = base::HexDecode(step.Get("method_hex"));
    if (!bytes) return base::Fail(base::Error("rpc-flood: method_hex is no hexadecimal"));
    method = std::move(*bytes);
  }
  auto count = Number(step, "count", -1);
  auto ms = Number(step, "ms", -1);
  auto window = Number(step, "window", 16);
  if (!count || !ms || !window) return base::Fail(base::Error("rpc-flood: bad number"));
  if ((*count < 0) == (*ms < 0) || *window < 1) {
    return base::Fail(base::Error("rpc-flood: one of count=N and ms=N, and window >= 1"));
  }
  // Responses already on the stream from earlier steps count as answered before the flood.
  const std::size_t before = rpc->Responses().size();
  const auto until = std::chrono::steady_clock::now() + Millis(*ms);
  std::size_t sent = 0;
  while (*count >= 0 ? sent < static_cast<std::size_t>(*count)
                     : std::chrono::steady_clock::now() < until) {
    if (sent >= static_cast<std::size_t>(*window)) {
      const std::size_t wanted = before + sent - static_cast<std::size_t>(*window) + 1;
      if (rpc->WaitResponseCount(wanted, kLastAnswers) < wanted) break;
    }
    rpc->SendRequest(step.Get("exchange"), method);
    ++sent;
  }
  rpc->WaitResponseCount(before + sent, kLastAnswers);
  const auto responses = rpc->Responses();
  std::size_t failed = 0;
  for (std::size_t i = before; i < responses.size(); ++i) {
    if (!responses[i].error().empty()) ++failed;
  }
  return nlohmann::json{{"code", 0},
                        {"message", ""},
                        {"sent", sent},
                        {"answered", responses.size() - before},
                        {"failed", failed}};
}

}  // namespace

std::optional<base::Result<nlohmann::json>> RunFloodStep(const Step& step, RpcStream* rpc) {
  if (step.verb == "rpc-flood") return Flood(step, rpc);
  return std::nullopt;
}

}  // namespace belmoric::testplugin
