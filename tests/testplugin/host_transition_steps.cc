/*
 * Builds a host transition request from a script step's arguments, sends it on the open rpc stream
 * and turns the protobuf receipt that answers it into JSON. Without an awaited state the request
 * is sent once; with one it is repeated, built anew from the same arguments, until the receipt
 * shows that state or the time is up. Bad arguments and unreadable receipts fail the step; a late
 * answer or one carrying an error does not.
 */
#include "tests/testplugin/host_transition_steps.h"

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "actions.pb.h"
#include "internal/actionsproto/enum_text.h"
#include "internal/core/exchanges.h"

namespace belmoric::testplugin {
namespace {

namespace v1 = actions::v1;
using actionsproto::EnumText;

constexpr Millis kDefaultAnswerWait{60'000};
// Between an answer that is not yet the awaited state and the next request.
constexpr Millis kAskAgainPause{100};

// Prepare, query and restore share this identity, so steps with the same transition and execution
// arguments speak of the same transition.
v1::HostTransitionIdentity Identity(const Step& step) {
  v1::HostTransitionIdentity identity;
  identity.set_protocol_version("v1");
  identity.set_transition_id(step.Get("transition"));
  identity.set_action_execution_id(step.Get("execution", "execution-1"));
  identity.set_action_type(v1::ACTION_TYPE_SYSTEM_REBOOT);
  identity.set_canonical_intent_hash(std::string(32, 'h'));
  return identity;
}

base::Result<std::string> RequestBytes(const Step& step, const std::string& method) {
  if (method == "prepare") {
    v1::HostTransitionPreparationRequest request;
    *request.mutable_identity() = Identity(step);
    return request.SerializeAsString();
  }
  if (method == "query") {
    v1::HostTransitionQueryRequest request;
    *request.mutable_identity() = Identity(step);
    return request.SerializeAsString();
  }
  if (method == "restore") {
    auto revision = Number(step, "revision", 0);
    if (!revision) return base::Fail(revision.error());
    v1::HostTransitionRestorationRequest request;
    *request.mutable_identity() = Identity(step);
    request.set_expected_receipt_revision(static_cast<std::uint64_t>(*revision));
    return request.SerializeAsString();
  }
  return base::Fail(base::Errorf("host-transition: unknown method '{}'", method));
}

// An unset failure reads as a default message in protobuf, so a plugin that has none still gets
// the field, holding the default code.
nlohmann::json ReceiptJson(const v1::HostTransitionReceipt& receipt) {
  nlohmann::json plugins = nlohmann::json::array();
  for (const auto& plugin : receipt.plugins()) {
    plugins.push_back({{"name", plugin.plugin_name()},
                       {"preparation", EnumText(plugin.preparation())},
                       {"restoration", EnumText(plugin.restoration())},
                       {"preparation_order", plugin.preparation_order()},
                       {"restoration_order", plugin.restoration_order()},
                       {"failure", plugin.failure().stable_code()}});
  }
  return {{"transition", receipt.identity().transition_id()},
          {"state", EnumText(receipt.state())},
          {"revision", receipt.revision()},
          {"plugins", plugins}};
}

base::Result<nlohmann::json> AskOnce(const Step& step, RpcStream* rpc) {
  const std::string method = step.Get("method");
  auto payload = RequestBytes(step, method);
  if (!payload) return base::Fail(payload.error());
  auto timeout = Number(step, "timeout_ms", kDefaultAnswerWait.count());
  if (!timeout) return base::Fail(timeout.error());
  auto id =
      rpc->SendRequest(std::string(core::kActionsExchange), method + "_host_transition", *payload);
  auto answer = rpc->WaitResponse(id, Millis(*timeout));
  if (!answer) {
    return nlohmann::json{{"code", static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED)},
                          {"message", "no answer to " + id}};
  }
  nlohmann::json out = {{"code", 0}, {"message", ""}, {"error", answer->error()}};
  // The payload is parsed as a receipt only when the error is empty, so "receipt" is present
  // exactly when there is one to look at.
  if (answer->error().empty()) {
    v1::HostTransitionReceipt receipt;
    if (!receipt.ParseFromString(answer->payload())) {
      return base::Fail(base::Error("host-transition: the answer is no receipt"));
    }
    out["receipt"] = ReceiptJson(receipt);
  }
  return out;
}

base::Result<nlohmann::json> HostTransition(const Step& step, RpcStream* rpc) {
  if (!rpc) return base::Fail(base::Error("host-transition: no rpc stream is open"));
  const std::string state = step.Get("until");
  if (state.empty()) return AskOnce(step, rpc);
  auto within = Number(step, "within_ms", kDefaultAnswerWait.count());
  if (!within) return base::Fail(within.error());
  // The deadline is checked only after an answer: even within_ms=0 sends one request, and a
  // request under way keeps its own timeout_ms.
  const auto give_up = std::chrono::steady_clock::now() + Millis(*within);
  // If the first two receipts show another state and the third the awaited one, "asked" is 3.
  for (int asked = 1;; ++asked) {
    auto answer = AskOnce(step, rpc);
    if (!answer) return answer;
    // Without the contains() check, indexing this non-const JSON would insert a null "receipt"
    // into the recorded answer. A timeout or an error thus counts as not there yet and is asked
    // again.
    const bool reached = answer->contains("receipt") && (*answer)["receipt"]["state"] == state;
    if (reached || std::chrono::steady_clock::now() >= give_up) {
      (*answer)["asked"] = asked;
      return answer;
    }
    std::this_thread::sleep_for(kAskAgainPause);
  }
}

}  // namespace

std::optional<base::Result<nlohmann::json>> RunHostTransitionStep(const Step& step,
                                                                  RpcStream* rpc) {
  if (step.verb != "host-transition") return std::nullopt;
  return HostTransition(step, rpc);
}

}  // namespace belmoric::testplugin
