/*
 * Carries out the script steps that put a fake config store, and on request a file-backed
 * key-value store, behind the plugin's RPC stream, and that publish or record bus messages. Run
 * picks a step by its verb, and store-serve has to come before the steps that wait for, disturb or
 * call a store. Agent requests reach a handler on the RPC stream, which picks the store by
 * exchange and turns its reply into a PLUGIN_RESPONSE. Meanwhile a recorder thread can drain the
 * receive stream into a file. Bad arguments come back as a failed Result, gRPC outcomes as JSON.
 */
#include "tests/testplugin/config_store_steps.h"

#include <fstream>
#include <iterator>

#include "internal/base/base64.h"
#include "internal/core/exchanges.h"
#include "tests/testplugin/step_outcome.h"

namespace belmoric::testplugin {
namespace {

constexpr char kSourceKey[] = "__source";
// Ten minutes: the default of "hold", and one round of the recorder's wait, which starts over when
// it runs out.
constexpr Millis kLongWait{600000};

// The payload is base64 because it may hold bytes that are not UTF-8, on which dump() would throw.
nlohmann::json MessageJson(const pb::BusMessage& message) {
  // Starting from an object makes a message without metadata print {} rather than null.
  nlohmann::json metadata = nlohmann::json::object();
  for (const auto& [key, value] : message.metadata())
    metadata[key] = value;
  return {{"exchange", message.exchange()},
          {"topic", message.topic()},
          {"source", message.source()},
          {"metadata", metadata},
          {"payload_base64", base::EncodeBase64(message.payload())}};
}

}  // namespace

// Keeps references to the caller's stream pointers, so a stream opened on either side is shared.
// Both pointers must outlive this object, whose destructor still uses receive_.
ConfigStoreSteps::ConfigStoreSteps(TestPlugin& plugin, std::unique_ptr<ReceiveStream>& receive,
                                   std::unique_ptr<RpcStream>& rpc)
    : plugin_(plugin), receive_(receive), rpc_(rpc) {}

// The recorder uses receive_ and record_, so it is joined before the members go; destroying a
// joinable std::thread would also terminate the process.
ConfigStoreSteps::~ConfigStoreSteps() {
  if (recorder_.joinable()) {
    // The recorder leaves its loop only when the stream has ended, so without the cancel the join
    // would last as long as the stream stays open.
    receive_->Cancel();
    recorder_.join();
  }
  // The request handler holds its own reference to the store, so dropping store_ need not destroy
  // it; it is stopped explicitly.
  if (store_) store_->Stop();
}

// A result that holds an error means the verb was matched and the step failed, which is different
// from nullopt.
std::optional<base::Result<nlohmann::json>> ConfigStoreSteps::Run(const Step& step) {
  if (step.verb == "store-serve") return Serve(step);
  if (step.verb == "store-wait") return Wait(step);
  if (step.verb == "store-misbehave") return Misbehave(step);
  if (step.verb == "kv-misbehave") return MisbehaveKV(step);
  if (step.verb == "store-call") return Call(step);
  if (step.verb == "publish-base64") return PublishBase64(step);
  if (step.verb == "publish-file") return PublishFile(step);
  if (step.verb == "record") return Record(step);
  if (step.verb == "hold") return Hold(step);
  return std::nullopt;
}

// The handler is installed before the exchanges are registered, so a request that follows the
// registration at once finds it in place.
base::Result<nlohmann::json> ConfigStoreSteps::Serve(const Step& step) {
  if (store_) return base::Fail(base::Error("store-serve: the store is served already"));
  const std::string state = step.Get("state");
  if (state.empty()) return base::Fail(base::Error("store-serve: state=PATH expected"));
  auto store = fakedb::FakeDB::New({.state_file = state});
  if (!store) return base::Fail(base::Wrapf(store.error(), "store-serve"));
  store_ = *store;
  if (const std::string kv_file = step.Get("kv"); !kv_file.empty()) {
    auto kv = FileKV::Open(kv_file);
    if (!kv) return base::Fail(base::Wrapf(kv.error(), "store-serve"));
    kv_ = std::move(*kv);
  }
  if (!rpc_) rpc_ = plugin_.OpenRpcStream();
  // The stores are captured as shared pointers by value, so they live as long as the handler,
  // which never touches this object. Without kv=, kv is null and each request goes to the config
  // store.
  rpc_->ServeAgentRequests([store = store_, kv = kv_](const pb::RpcCall& request) {
    const auto source = request.metadata().find(kSourceKey);
    core::RpcReply reply;
    if (kv && request.exchange() == core::kDatabaseKvExchange) {
      const core::Metadata metadata(request.metadata().begin(), request.metadata().end());
      auto answered = kv->Handle(request.method_topic(), metadata);
      // A silenced method yields no reply, and the empty optional passes that on in place of an
      // answer.
      if (!answered) return std::optional<pb::RpcCall>();
      reply = std::move(*answered);
    } else {
      // A request without "__source" is handed over with an empty source.
      reply = store->Handle(request.method_topic(),
                            source == request.metadata().end() ? "" : source->second,
                            request.payload());
    }
    pb::RpcCall answer;
    // The id is echoed so that the answer can be matched to its request.
    answer.set_request_id(request.request_id());
    answer.set_call_type(pb::RpcCall::PLUGIN_RESPONSE);
    if (reply.error) {
      answer.set_error(reply.error->Message());
    } else {
      answer.set_payload(reply.payload);
    }
    return std::optional<pb::RpcCall>(std::move(answer));
  });
  nlohmann::json out = RegisterExchange(core::kDatabaseConfigExchange);
  // The second registration overwrites the outcome, so it runs only when the first was accepted;
  // otherwise the script would not see the first refusal. Both checks are needed, since a call can
  // end with code 0 and still carry success=false.
  if (kv_ && out["code"] == 0 && out["success"] == true) {
    out = RegisterExchange(core::kDatabaseKvExchange);
  }
  return out;
}

// Registers the exchange with an empty method and a wildcard, and merges both levels of outcome:
// the gRPC status of the call and the verdict inside the response.
nlohmann::json ConfigStoreSteps::RegisterExchange(std::string_view exchange) {
  pb::RegisterRpcHandlerResponse response;
  auto out = StatusJson(
      plugin_.RegisterRpcHandler(std::string(exchange), "", /*wildcard=*/true, &response));
  out["success"] = response.success();
  out["error_message"] = response.error_message();
  return out;
}

base::Result<nlohmann::json> ConfigStoreSteps::Wait(const Step& step) {
  if (!store_) return base::Fail(base::Error("store-wait: no store is served"));
  // The default of -1 makes a missing requests= fail the same check as a negative one, while
  // requests=0 is accepted.
  auto requests = Number(step, "requests", -1);
  if (!requests || *requests < 0) return base::Fail(base::Error("store-wait: requests=N expected"));
  auto timeout = Number(step, "timeout_ms", 30000);
  if (!timeout) return base::Fail(timeout.error());
  const auto count = static_cast<std::size_t>(*requests);
  const std::string method = step.Get("method");
  const bool seen = method.empty() ? store_->WaitForRequests(count, Millis(*timeout))
                                   : store_->WaitForRequests(method, count, Millis(*timeout));
  // Running out of time is an outcome in the JSON, not a failed Result, so the number of requests
  // seen can still be reported.
  nlohmann::json out = seen ? Ok()
                            : StatusJson(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                                      "the store saw fewer requests"));
  // Counted after the wait, so it can exceed N: with requests=2 it is 3 when another request came
  // in between.
  out["requests"] = method.empty() ? store_->Requests().size() : store_->Requests(method).size();
  return out;
}

// The first argument found decides, in the order delay_ms, refuse, silent, heal; the others are
// then ignored.
base::Result<nlohmann::json> ConfigStoreSteps::Misbehave(const Step& step) {
  if (!store_) return base::Fail(base::Error("store-misbehave: no store is served"));
  const std::string method = step.Get("method");
  if (method.empty()) return base::Fail(base::Error("store-misbehave: method=X expected"));
  if (step.args.contains("delay_ms")) {
    auto delay = Number(step, "delay_ms", 0);
    if (!delay || *delay < 0)
      return base::Fail(base::Error("store-misbehave: delay_ms=N expected"));
    store_->Delay(method, Millis(*delay));
  } else if (step.args.contains("refuse")) {
    store_->Refuse(method, step.Get("refuse"));
  } else if (step.Has("silent")) {
    store_->Silence(method);
  } else if (step.Has("heal")) {
    store_->Heal(method);
  } else {
    return base::Fail(base::Error("store-misbehave: delay_ms=N, silent, refuse=TEXT or heal"));
  }
  return Ok();
}

base::Result<nlohmann::json> ConfigStoreSteps::MisbehaveKV(const Step& step) {
  if (!kv_) return base::Fail(base::Error("kv-misbehave: no key-value store is served"));
  const std::string method = step.Get("method");
  if (method.empty()) return base::Fail(base::Error("kv-misbehave: method=X expected"));
  if (step.args.contains("refuse")) {
    // Without times= this is 0, which FileKV takes as refusing until healed.
    auto times = Number(step, "times", 0);
    if (!times || *times < 0) return base::Fail(base::Error("kv-misbehave: times=N expected"));
    kv_->Refuse(method, step.Get("refuse"), static_cast<int>(*times));
  } else if (step.Has("silent")) {
    kv_->Silence(method);
  } else if (step.Has("heal")) {
    kv_->Heal(method);
  } else {
    return base::Fail(base::Error("kv-misbehave: refuse=TEXT [times=N], silent or heal"));
  }
  return Ok();
}

// Goes straight to the store, past the RPC stream and the agent. A refusal by the store leaves the
// step itself successful and shows up as "error", a key that is otherwise absent.
base::Result<nlohmann::json> ConfigStoreSteps::Call(const Step& step) {
  if (!store_) return base::Fail(base::Error("store-call: no store is served"));
  auto payload = base::DecodeBase64(step.Get("payload"));
  if (!payload) return base::Fail(base::Wrapf(payload.error(), "store-call"));
  const core::RpcReply reply = store_->Handle(step.Get("method"), "test-plugin", *payload);
  nlohmann::json out = Ok();
  out["reply"] = reply.payload;
  if (reply.error) out["error"] = reply.error->Message();
  return out;
}

base::Result<nlohmann::json> ConfigStoreSteps::PublishBase64(const Step& step) {
  auto payload = base::DecodeBase64(step.Get("payload"));
  // Text that does not decode fails the step before anything is published.
  if (!payload) return base::Fail(base::Wrapf(payload.error(), "publish-base64"));
  return Publish(step, *payload);
}

base::Result<nlohmann::json> ConfigStoreSteps::PublishFile(const Step& step) {
  std::ifstream in(step.Get("path"), std::ios::binary);
  if (!in) return base::Fail(base::Errorf("publish-file: cannot read '{}'", step.Get("path")));
  return Publish(step, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
}

// Shared end of both publish steps, which differ only in where the bytes come from.
base::Result<nlohmann::json> ConfigStoreSteps::Publish(const Step& step,
                                                       const std::string& payload) {
  std::map<std::string, std::string> metadata;
  for (const auto& [key, value] : step.args) {
    // Drops the five characters of "meta.", so meta.key1=value1 is published as key1=value1.
    if (key.starts_with("meta.")) metadata[key.substr(5)] = value;
  }
  return StatusJson(plugin_.Publish(step.Get("exchange"), step.Get("topic"), payload, metadata));
}

base::Result<nlohmann::json> ConfigStoreSteps::Record(const Step& step) {
  // Only the destructor joins the thread, so it stays joinable even after its loop has ended: one
  // "record" per object.
  if (recorder_.joinable()) return base::Fail(base::Error("record: messages are recorded already"));
  const std::string path = step.Get("path");
  if (path.empty()) return base::Fail(base::Error("record: path=P expected"));
  // Opened before the thread starts; from then on only the thread writes to it, so it needs no
  // lock.
  record_.open(path);
  if (!record_) return base::Fail(base::Errorf("record: cannot write {}", path));
  if (!receive_) receive_ = plugin_.OpenReceive();
  recorder_ = std::thread([this] {
    for (;;) {
      // An empty result can mean a timeout or the end of the stream. The WaitEnd with zero wait
      // below tells them apart: the thread returns at the end and otherwise waits again.
      auto message = receive_->Next(kLongWait);
      if (message) {
        // Flushed line by line, so that a test can read the messages while the plugin still runs.
        record_ << MessageJson(*message).dump() << '\n' << std::flush;
      } else if (receive_->WaitEnd(Millis(0))) {
        return;
      }
    }
  });
  return Ok();
}

base::Result<nlohmann::json> ConfigStoreSteps::Hold(const Step& step) {
  // Opens no stream itself, so an earlier step must have done so.
  if (!receive_) return base::Fail(base::Error("hold: no receive stream is open"));
  auto timeout = Number(step, "timeout_ms", kLongWait.count());
  if (!timeout) return base::Fail(timeout.error());
  // When the stream ends in time, the step reports the status it ended with.
  auto end = receive_->WaitEnd(Millis(*timeout));
  return end ? StatusJson(*end)
             : StatusJson(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                       "the receive stream is still open"));
}

}  // namespace belmoric::testplugin
