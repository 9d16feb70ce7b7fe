/*
 * Reads a script line by line, carries out each step against the plugin under test and writes what
 * it observed as JSON. RunScript parses a line and gives it to one Runner, which offers the step
 * to the step families in turn and then tries its own verbs. The Runner keeps the open Receive and
 * rpc streams between steps, so a step that uses a stream must follow the one that opens it. A
 * call's bad status becomes part of the step's outcome, while a base::Fail stops the whole script.
 */
#include "tests/testplugin/script.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/testplugin/flood_steps.h"
#include "tests/testplugin/hex_request_steps.h"
#include "tests/testplugin/host_transition_steps.h"
#include "tests/testplugin/record_steps.h"
#include "tests/testplugin/step_outcome.h"

namespace belmoric::testplugin {
namespace {

// Stands in for a missing timeout_ms; rpc-close and rpc-oversized take no such argument and wait
// at most this long.
constexpr Millis kDefaultWait{5000};

std::map<std::string, std::string> MetadataArgs(const Step& step) {
  std::map<std::string, std::string> metadata;
  for (const auto& [key, value] : step.args) {
    // The prefix is five characters long, so meta.trace=7 gives the entry trace with the value 7.
    // Arguments without it are left out.
    if (key.starts_with("meta.")) metadata[key.substr(5)] = value;
  }
  return metadata;
}

// An answer that the agent gave itself, the request having reached nobody who could answer it.
bool AgentsOwnFailure(const pb::RpcCall& answer) {
  const auto source = answer.metadata().find("__rpc_error_source");
  // A missing entry or a different value counts as an answer from the serving side, which makes
  // AwaitRenewing stop sending renewals.
  return source != answer.metadata().end() && source->second == "internal";
}

nlohmann::json CallJson(const pb::RpcCall& call) {
  // Starts as an object so that a call without metadata shows {} and not null.
  nlohmann::json metadata = nlohmann::json::object();
  for (const auto& [key, value] : call.metadata())
    metadata[key] = value;
  return {{"request_id", call.request_id()},
          {"call_type", static_cast<int>(call.call_type())},
          {"exchange", call.exchange()},
          {"method_topic", call.method_topic()},
          {"payload", call.payload()},
          {"metadata", metadata},
          {"error", call.error()}};
}

// Carries state from one step to the next, so a single Runner must serve the whole script. It does
// not own the plugin or the process steps, and both must outlive it.
class Runner {
 public:
  Runner(TestPlugin& plugin, std::string otp, ProcessSteps* process)
      : plugin_(plugin), otp_(std::move(otp)), process_(process) {}

  base::Result<nlohmann::json> Run(const Step& step) {
    // Without process steps their verbs match nothing further down and end as unknown steps.
    if (process_) {
      if (auto done = process_->Run(step)) return std::move(*done);
    }
    // An empty result means the verb is not the family's own, so the first family to claim a step
    // wins, and a verb handled here hides one of the same name below.
    if (auto done = store_.Run(step)) return std::move(*done);
    // Fetched anew for each step because rpc-open replaces the stream; it is null until the first
    // rpc-open.
    if (auto done = RunRecordStep(step, rpc_.get())) return std::move(*done);
    if (auto done = RunHostTransitionStep(step, rpc_.get())) return std::move(*done);
    if (auto done = RunHexRequestStep(step, rpc_.get())) return std::move(*done);
    if (auto done = flood_.Run(step, rpc_.get())) return std::move(*done);
    const std::string& verb = step.verb;
    if (verb == "register") return Register(step);
    if (verb == "secret") return Secret(step);
    if (verb == "publish") return Publish(step);
    if (verb == "subscribe") {
      pb::SubscribeResponse response;
      auto out = StatusJson(plugin_.Subscribe(step.Get("exchange"), step.Get("topic"), &response));
      // Recorded next to the call's status, since a call can succeed as an rpc while the response
      // in it says no.
      out["success"] = response.success();
      return out;
    }
    if (verb == "unsubscribe") {
      pb::UnsubscribeResponse response;
      auto out =
          StatusJson(plugin_.Unsubscribe(step.Get("exchange"), step.Get("topic"), &response));
      out["success"] = response.success();
      out["error_message"] = response.error_message();
      out["current_topics"] = std::vector<std::string>(response.current_topics().begin(),
                                                       response.current_topics().end());
      return out;
    }
    if (verb == "receive") {
      // The new stream is opened before the assignment destroys the previous one. The OK below is
      // fixed; the status the stream ends with comes from receive-end.
      receive_ = plugin_.OpenReceive();
      return StatusJson(grpc::Status::OK);
    }
    if (verb == "receive-pause" || verb == "receive-resume") {
      if (!receive_) return base::Fail(base::Errorf("{}: no receive stream is open", verb));
      // One call serves both verbs: true for receive-pause, false for receive-resume.
      receive_->PauseReading(verb == "receive-pause");
      return StatusJson(grpc::Status::OK);
    }
    if (verb == "receive-end") return ReceiveEnd(step);
    if (verb == "expect-message") return ExpectMessage(step);
    if (verb == "rpc-open") {
      // Replaces any earlier stream. An rpc-serve given before this acted on the old stream, so a
      // new one needs its own.
      rpc_ = plugin_.OpenRpcStream();
      return StatusJson(grpc::Status::OK);
    }
    if (verb == "rpc-handler") {
      pb::RegisterRpcHandlerResponse response;
      auto out = StatusJson(plugin_.RegisterRpcHandler(step.Get("exchange"), step.Get("method"),
                                                       step.Has("wildcard"), &response));
      out["success"] = response.success();
      out["error_message"] = response.error_message();
      return out;
    }
    if (verb == "rpc-serve") return Serve(step);
    if (verb == "rpc-request") return Request(step);
    if (verb == "rpc-oversized") return Oversized(step);
    if (verb == "rpc-pause" || verb == "rpc-resume") {
      if (!rpc_) return base::Fail(base::Errorf("{}: no rpc stream is open", verb));
      rpc_->PauseReading(verb == "rpc-pause");
      return StatusJson(grpc::Status::OK);
    }
    if (verb == "rpc-close") {
      if (!rpc_) return base::Fail(base::Error("rpc-close: no rpc stream is open"));
      // Sending is closed first, which tells the agent that no more requests will come; only then
      // is the end awaited. The ended stream stays in rpc_, so later steps still find one.
      rpc_->CloseSend();
      auto end = rpc_->WaitEnd(kDefaultWait);
      return end ? StatusJson(*end)
                 : StatusJson(
                       grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "rpc stream did not end"));
    }
    if (verb == "ready") return StatusJson(plugin_.NotifyReady());
    if (verb == "start-failed") return StatusJson(plugin_.NotifyStartFailed(step.Get("message")));
    if (verb == "drain") return StatusJson(plugin_.BeginDrain(step.Get("reason")));
    if (verb == "workload") return Workload(step);
    if (verb == "sleep") {
      auto ms = Number(step, "ms", 0);
      if (!ms) return base::Fail(ms.error());
      std::this_thread::sleep_for(Millis(*ms));
      return StatusJson(grpc::Status::OK);
    }
    // A misspelt verb therefore stops the run and does not pass as a recorded failure.
    return base::Fail(base::Errorf("unknown step '{}'", verb));
  }

 private:
  base::Result<nlohmann::json> Register(const Step& step) {
    // Stays empty with no_manifest, so that a registration without any manifest can be tried.
    std::optional<pb::PluginManifest> manifest;
    if (!step.Has("no_manifest")) {
      manifest = Manifest(step.Get("name"), step.Get("version", "1.0.0"));
      // Either argument alone creates a restart policy; with only policy given, the delay is 0
      // seconds.
      if (step.args.contains("policy") || step.args.contains("restart_delay")) {
        auto delay = Number(step, "restart_delay", 0);
        if (!delay) return base::Fail(delay.error());
        manifest->mutable_restart_policy()->set_policy(step.Get("policy"));
        manifest->mutable_restart_policy()->set_restart_delay_seconds(static_cast<int>(*delay));
      }
    }
    pb::RegisterResponse response;
    auto out = StatusJson(plugin_.Register(step.Get("otp", otp_), manifest, &response));
    out["assigned_id"] = response.assigned_id();
    // Only the length is recorded, which keeps the secret itself out of the transcript.
    out["secret_length"] = response.instance_secret().size();
    return out;
  }

  // The words issued and none are reserved, so neither can be presented as a literal secret.
  base::Result<nlohmann::json> Secret(const Step& step) {
    if (step.words.size() != 1) return base::Fail(base::Error("secret: one value expected"));
    const std::string& value = step.words.front();
    if (value == "issued") {
      plugin_.PresentSecrets({plugin_.secret()});
    } else if (value == "none") {
      // An empty list presents no secret at all, which differs from presenting one empty secret.
      plugin_.PresentSecrets({});
    } else {
      plugin_.PresentSecrets({value});
    }
    return StatusJson(grpc::Status::OK);
  }

  // When several payload arguments are given, payload_file overrides payload_size, which overrides
  // payload.
  base::Result<nlohmann::json> Publish(const Step& step) {
    std::string payload = step.Get("payload");
    // The default of -1 marks the size as not given, so that payload_size=0 can ask for an empty
    // payload; payload_size=3 gives ppp.
    auto size = Number(step, "payload_size", -1);
    if (!size) return base::Fail(size.error());
    if (*size >= 0) payload.assign(static_cast<std::size_t>(*size), 'p');
    if (step.args.contains("payload_file")) {
      std::ifstream in(step.Get("payload_file"), std::ios::binary);
      if (!in)
        return base::Fail(base::Errorf("publish: cannot read '{}'", step.Get("payload_file")));
      payload.assign(std::istreambuf_iterator<char>(in), {});
    }
    return StatusJson(
        plugin_.Publish(step.Get("exchange"), step.Get("topic"), payload, MetadataArgs(step)));
  }

  base::Result<nlohmann::json> ReceiveEnd(const Step& step) {
    if (!receive_) return base::Fail(base::Error("receive-end: no receive stream is open"));
    auto timeout = Number(step, "timeout_ms", kDefaultWait.count());
    if (!timeout) return base::Fail(timeout.error());
    auto end = receive_->WaitEnd(Millis(*timeout));
    auto out = end ? StatusJson(*end)
                   : StatusJson(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                             "receive stream did not end"));
    // Read after the wait: the full count if the stream has ended, the count so far if the wait
    // ran out.
    out["received"] = receive_->Received();
    return out;
  }

  base::Result<nlohmann::json> ExpectMessage(const Step& step) {
    if (!receive_) return base::Fail(base::Error("expect-message: no receive stream is open"));
    auto timeout = Number(step, "timeout_ms", kDefaultWait.count());
    if (!timeout) return base::Fail(timeout.error());
    const std::string prefix = step.Get("topic");
    // One deadline covers the whole search, so a flow of messages that do not match cannot prolong
    // it. With timeout_ms=0 the loop never runs.
    const auto deadline = std::chrono::steady_clock::now() + Millis(*timeout);
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      auto message = receive_->Next(left);
      // No message ends the search at once and is reported as DEADLINE_EXCEEDED, like a search
      // that ran out of time.
      if (!message) break;
      if (!message->topic().starts_with(prefix)) continue;
      // An empty text is found in every payload, just as an empty prefix fits every topic above.
      if (message->payload().find(step.Get("contains")) == std::string::npos) continue;
      auto out = StatusJson(grpc::Status::OK);
      out["topic"] = message->topic();
      out["exchange"] = message->exchange();
      out["source"] = message->source();
      out["payload"] = message->payload();
      return out;
    }
    return StatusJson(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                   "no message for topic prefix '" + prefix + "'"));
  }

  base::Result<nlohmann::json> Serve(const Step& step) {
    if (!rpc_) return base::Fail(base::Error("rpc-serve: no rpc stream is open"));
    if (step.words.empty() && !step.args.contains("error")) {
      return base::Fail(base::Error("rpc-serve: echo, ignore or error=<text> expected"));
    }
    // ignore takes precedence over error, and echo is what remains when neither applies.
    const bool ignore = step.Has("ignore");
    const std::string error = step.Get("error");
    // The handler captures copies because it answers requests after this step has returned and its
    // Step is gone.
    rpc_->ServeAgentRequests(
        [ignore, error](const pb::RpcCall& request) -> std::optional<pb::RpcCall> {
          if (ignore) return std::nullopt;
          pb::RpcCall answer;
          // The answer must repeat the request's id, by which it is matched to the request.
          answer.set_request_id(request.request_id());
          answer.set_call_type(pb::RpcCall::PLUGIN_RESPONSE);
          if (!error.empty()) {
            answer.set_error(error);
          } else {
            answer.set_payload(request.payload());
          }
          return answer;
        });
    return StatusJson(grpc::Status::OK);
  }

  base::Result<nlohmann::json> Request(const Step& step) {
    if (!rpc_) return base::Fail(base::Error("rpc-request: no rpc stream is open"));
    auto timeout = Number(step, "timeout_ms", kDefaultWait.count());
    if (!timeout) return base::Fail(timeout.error());
    auto renew = Number(step, "renew_ms", 0);
    if (!renew) return base::Fail(renew.error());
    // Each call sends a fresh request with its own id, so AwaitRenewing can use it to ask again.
    const auto send = [&] {
      return rpc_->SendRequest(step.Get("exchange"), step.Get("method"), step.Get("payload"),
                               MetadataArgs(step));
    };
    const std::string id = send();
    // Without a positive renew_ms a single request is sent and only its answer counts.
    auto response = *renew > 0 ? AwaitRenewing(id, send, Millis(*timeout), Millis(*renew))
                               : rpc_->WaitResponse(id, Millis(*timeout));
    if (!response) {
      return StatusJson(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no answer to " + id));
    }
    // OK means that an answer came, even one that carries an error; the error is inside the
    // recorded response.
    auto out = StatusJson(grpc::Status::OK);
    out["response"] = CallJson(*response);
    return out;
  }

  // The answer to the request `first` and to those `send` makes again after it, one every `renew`
  // until the serving side has answered one of them, so that one is always under way however long
  // the serving side takes beyond the agent's limit on a plugin's request: the first success; else,
  // once every request sent has its answer, the serving side's first refusal; else the agent's last
  // failure of its own.
  std::optional<pb::RpcCall> AwaitRenewing(const std::string& first,
                                           const std::function<std::string()>& send, Millis timeout,
                                           Millis renew) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    // With a timeout of 5000 and a renewal of 2000, and no answer, requests go out at about 0,
    // 2000 and 4000 ms, and the wait ends at 5000.
    auto renewal = Clock::now() + renew;
    std::set<std::string> waiting{first};
    std::optional<pb::RpcCall> refused;
    std::optional<pb::RpcCall> failed;
    // Index of the first response not yet examined, so each pass looks only at new ones; this
    // relies on Responses() only growing at its end.
    std::size_t seen = 0;
    for (;;) {
      const std::vector<pb::RpcCall> responses = rpc_->Responses();
      for (; seen < responses.size(); ++seen) {
        const pb::RpcCall& response = responses[seen];
        // Skips answers to requests of earlier steps, which are in the same list.
        if (waiting.erase(response.request_id()) == 0) continue;
        if (response.error().empty()) return response;
        if (AgentsOwnFailure(response)) {
          failed = response;
        } else if (!refused) {
          refused = response;
        }
      }
      const auto now = Clock::now();
      // After a refusal nothing more is sent, but requests still under way are awaited, since one
      // of them may yet succeed.
      if (refused && waiting.empty()) return refused;
      // Both can be empty here, and Request then reports that no answer came.
      if (now >= deadline) return refused ? refused : failed;
      if (!refused && now >= renewal) {
        waiting.insert(send());
        // Counted from now and not from the time it was due, so a late wake-up does not cause a
        // burst of requests.
        renewal = now + renew;
      }
      const auto until = refused ? deadline : std::min(deadline, renewal);
      // Waits for one response more than the copy above holds, so one that arrived since then ends
      // the wait at once. Rounding up turns a remainder of 0.4 ms into 1 ms; rounding down would
      // give 0 and make the loop spin.
      rpc_->WaitResponseCount(responses.size() + 1, std::chrono::ceil<Millis>(until - now));
    }
  }

  base::Result<nlohmann::json> Oversized(const Step& step) {
    if (!rpc_) return base::Fail(base::Error("rpc-oversized: no rpc stream is open"));
    auto bytes = Number(step, "bytes", 0);
    if (!bytes || *bytes <= 0) return base::Fail(base::Error("rpc-oversized: bytes=N expected"));
    // The request's id is dropped because the step observes how the stream ends, not an answer. If
    // the stream survives, the step records DEADLINE_EXCEEDED.
    rpc_->SendRequest("agent.v1.oversized", "oversized",
                      std::string(static_cast<std::size_t>(*bytes), 'o'));
    auto end = rpc_->WaitEnd(kDefaultWait);
    return end ? StatusJson(*end)
               : StatusJson(
                     grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "rpc stream did not end"));
  }

  base::Result<nlohmann::json> Workload(const Step& step) {
    const std::string state = step.Get("state");
    int number = 0;
    if (state == "IDLE") {
      number = pb::WORKLOAD_STATE_IDLE;
    } else if (state == "BUSY") {
      number = pb::WORKLOAD_STATE_BUSY;
    } else {
      // Any other text is read as a number, so a script can also report a state that the enum does
      // not define.
      auto parsed = Number(step, "state", 0);
      if (!parsed) return base::Fail(parsed.error());
      number = static_cast<int>(*parsed);
    }
    return StatusJson(plugin_.ReportWorkloadState(number, step.Get("class"), step.Get("detail")));
  }

  TestPlugin& plugin_;
  const std::string otp_;
  ProcessSteps* const process_;
  // Null until the first receive step; the steps that need it check for that.
  std::unique_ptr<ReceiveStream> receive_;
  // store_ is given this pointer and receive_ themselves, not the streams they hold, so it sees
  // each stream opened later.
  std::unique_ptr<RpcStream> rpc_;
  // After the streams it shares, so that it ends first.
  ConfigStoreSteps store_{plugin_, receive_, rpc_};
  FloodSteps flood_{plugin_};
};

}  // namespace

base::Result<> RunScript(TestPlugin& plugin, std::istream& script, std::ostream& transcript,
                         const std::string& otp, ProcessSteps* process) {
  Runner runner(plugin, otp, process);
  int number = 0;
  for (std::string line; std::getline(script, line);) {
    // Cuts at the first # wherever it stands, even within a value: payload=a#b sends a.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    Step step = ParseLine(line);
    // Blank and comment lines are not counted, so the number in the transcript and in errors is
    // that of the step, not of the line.
    if (step.verb.empty()) continue;
    ++number;
    auto outcome = runner.Run(step);
    // The failing step gets no transcript line; the lines of the steps before it are already
    // written.
    if (!outcome) return base::Fail(base::Wrapf(outcome.error(), "step {}", number));
    (*outcome)["step"] = number;
    (*outcome)["op"] = step.verb;
    nlohmann::json announcement;
    // Taken out of the outcome so that the announcement goes to stderr only.
    if (auto found = outcome->find(kAnnouncementKey); found != outcome->end()) {
      announcement = std::move(*found);
      outcome->erase(found);
    }
    transcript << outcome->dump() << '\n' << std::flush;
    // Comes after the transcript line has been flushed, so whoever reacts to the announcement can
    // already read that line.
    if (!announcement.is_null()) std::cerr << announcement.dump() << '\n' << std::flush;
  }
  return {};
}

}  // namespace belmoric::testplugin
