#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/result.h"
#include "tests/testplugin/step.h"
#include "tests/testplugin/test_plugin.h"

namespace belmoric::testplugin {

class HeldStreams;

// The steps of a plugin that floods the agent, and of one that measures how the agent answers it
// meanwhile:
//   flood-publish exchange=E topic=T count=N payload_size=S [distinct]
//       N publications of S bytes each; records {"published", "failed", "first_error"}
//   flood-subscribe exchange=E count=N [distinct] [unsubscribe]
//       N subscriptions to the topics "flood.0" ... of E; records {"accepted", "unsubscribed",
//       "refused", "refused_code", "refused_message"} (the first refusal's status). With
//       `unsubscribe` each accepted one is ended again at once.
//   flood-handler exchange=E count=N [distinct]
//       N handler registrations for the methods "flood.0" ... of E; records {"accepted",
//       "refused", "refused_code", "refused_message"}, a refusal in the reply counting with
//       code 0 and its error message.
//   With `distinct` the i-th call of any of them goes to an exchange of its own, "E-<i>".
//   flood-streams [rpc=N] [receive=N] [bridge=N] [create=N] [open_at_most=K]
//                 [<kind>_open_at_most=K] [limit_ms=M]
//       opens that many calls of each kind at once, on no thread of their own, and keeps them open
//       until the plugin ends; a bridge names the stream "flood-<i>", and "create" calls are
//       CreateStream calls, unary ones that wait for the agent's answer. Records, once at most K of
//       them (0) are still open, and at most the K of a kind where one is given, or after M ms
//       (60000), how many of each kind are open and how many ended with each code:
//       {"rpc": {"opened", "open", "ended": {"<code>": n}, "first_message"}, ...}
//   latency exchange=E method=M count=N
//       N requests on the open rpc stream, one after the other; records the answered ones'
//       {"answered", "failed", "p50_ms", "p99_ms", "max_ms"}
//   rpc-flood exchange=E (method=M | method_hex=H) (count=N | ms=N) [window=W]
//       requests on the open rpc stream as a plugin in a loop sends them, at most W (16) unanswered
//       at a time, N of them or for N ms, then waits up to 30 s for the last answers; records
//       {"sent", "answered", "failed"} (failed: answers that carry an error). method_hex gives
//       the method as bytes, for one no script line can hold.
class FloodSteps {
 public:
  explicit FloodSteps(TestPlugin& plugin);
  ~FloodSteps();
  FloodSteps(const FloodSteps&) = delete;
  FloodSteps& operator=(const FloodSteps&) = delete;

  // Empty when `step` is none of these; `rpc` is the open rpc stream, if any.
  std::optional<base::Result<nlohmann::json>> Run(const Step& step, RpcStream* rpc);

 private:
  TestPlugin& plugin_;
  std::unique_ptr<HeldStreams> held_;
};

}  // namespace belmoric::testplugin
