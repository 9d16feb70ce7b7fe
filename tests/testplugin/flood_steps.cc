/*
 * Puts load on the agent from a single test plugin and reports as JSON how much was accepted,
 * refused, answered or ended. The publish, subscribe and handler floods make one blocking call
 * after another, while latency and rpc-flood use the RPC stream passed to Run and fail without
 * one. The flood of streams goes through HeldStreams, which starts calls with gRPC's callback API
 * and keeps them across steps. Their ends arrive in Ended, which updates the counts under the
 * mutex and wakes whoever waits for the number of open calls to fall.
 */
#include "tests/testplugin/flood_steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "internal/base/hex.h"
#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
#include "tests/testplugin/step_outcome.h"

namespace belmoric::testplugin {

namespace {

constexpr char kStreamIDKey[] = "x-plugin-stream-id";
constexpr Millis kRequestWait{10000};
// Bounds each single wait for answers in rpc-flood, those inside the window as well as the last
// one.
constexpr Millis kLastAnswers{30'000};

}  // namespace

enum class FloodKind { kRpc, kReceive, kBridge, kCreate };

// The names are also the script's argument names and the keys of the report: kRpc reads rpc=N and
// rpc_open_at_most=M and is reported under "rpc".
constexpr const char* FloodKindName(FloodKind kind) {
  switch (kind) {
    case FloodKind::kRpc:
      return "rpc";
    case FloodKind::kReceive:
      return "receive";
    case FloodKind::kBridge:
      return "bridge";
    case FloodKind::kCreate:
      return "create";
  }
  return "";
}

// Calls opened with the callback API, so that thousands of them cost the plugin no thread each;
// they stay open until the agent ends them or this object goes.
class HeldStreams {
 public:
  // gRPC still uses the contexts, messages and reactors until a call is done, so all calls are
  // cancelled and their ends awaited before calls_ is freed.
  ~HeldStreams() {
    base::MutexLock lock(mu_);
    for (auto& call : calls_)
      call->context.TryCancel();
    // The wait gives up mu_ while it sleeps; Ended needs it to lower open_.
    ended_.Wait(mu_, [this]() BELMORIC_REQUIRES(mu_) { return open_ == 0; });
  }

  // Registers the call first and starts it afterwards. The raw pointer stays valid without the
  // lock, because calls are heap-allocated and not removed before the destructor.
  void Open(TestPlugin& plugin, FloodKind kind, std::size_t index) {
    auto call = std::make_unique<Call>(*this, kind);
    plugin.credentials().ApplyTo(call->context);
    Call* raw = call.get();
    {
      base::MutexLock lock(mu_);
      // Calls stay in the list after they end, so the clock is set once, by the very first call,
      // and a later flood-streams step does not restart it.
      if (calls_.empty()) began_ = std::chrono::steady_clock::now();
      calls_.push_back(std::move(call));
      // Counted before the call starts: it may end at once, and Ended would then take open_ below
      // zero.
      ++open_;
      ++counts_[kind].opened;
    }
    // Started outside the lock, which Ended takes as well.
    auto* async = plugin.stub().async();
    switch (kind) {
      case FloodKind::kRpc:
        async->RpcStream(&raw->context, &raw->rpc);
        // One read is posted and none follows it, since Reactor overrides only OnDone.
        raw->rpc.StartRead(&raw->rpc_in);
        raw->rpc.StartCall();
        break;
      case FloodKind::kReceive:
        // Never read: the plugin that subscribes and does not drain.
        async->Receive(&raw->context, &raw->receive_request, &raw->receive);
        raw->receive.StartCall();
        break;
      case FloodKind::kBridge:
        // Gives each bridge of a step an id of its own, flood-0, flood-1 and so on. Metadata has
        // to be set before the call starts.
        raw->context.AddMetadata(kStreamIDKey, fmt::format("flood-{}", index));
        async->StreamBridge(&raw->context, &raw->bridge);
        raw->bridge.StartRead(&raw->bridge_in);
        raw->bridge.StartCall();
        break;
      case FloodKind::kCreate:
        // A unary call has no reactor, so its completion callback reports to Ended directly.
        async->CreateStream(&raw->context, &raw->create_request, &raw->create_response,
                            [raw](grpc::Status status) { raw->owner.Ended(raw->kind, status); });
        break;
    }
  }

  // Waits until at most `open` calls are open, and at most `open_of_kind` of each kind named
  // there, at most `limit`.
  void WaitOpenAtMost(std::size_t open, const std::map<FloodKind, std::size_t>& open_of_kind,
                      Millis limit) {
    base::MutexLock lock(mu_);
    // The outcome of the wait is not passed on; when the limit runs out, the caller reads the
    // number still open from Counts.
    base::testing::WaitBounded(ended_, mu_, limit, [&]() BELMORIC_REQUIRES(mu_) {
      // Both limits must hold: with open=10 and at most 2 of kRpc, nine open calls of which three
      // are kRpc keep it waiting.
      return open_ <= open &&
             std::ranges::all_of(open_of_kind, [&](const auto& kind_open) BELMORIC_REQUIRES(mu_) {
               return openLocked(kind_open.first) <= kind_open.second;
             });
    });
  }

  nlohmann::json Counts() {
    base::MutexLock lock(mu_);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [kind, counted] : counts_) {
      nlohmann::json ended = nlohmann::json::object();
      std::size_t total = 0;
      for (const auto& [code, n] : counted.ended) {
        // JSON keys are strings, so status code 8 becomes "8".
        ended[std::to_string(code)] = n;
        total += n;
      }
      std::vector<double> ended_ms = counted.ended_ms;
      std::ranges::sort(ended_ms);
      // Open calls are derived as opened minus ended. The half mark is the element at size / 2,
      // the upper middle one: for ends at 10, 20, 30 and 40 ms it is 30.
      out[FloodKindName(kind)] = {
          {"opened", counted.opened},
          {"open", counted.opened - total},
          {"ended", ended},
          {"first_message", counted.first_message},
          {"half_ended_ms", ended_ms.empty() ? 0.0 : ended_ms[ended_ms.size() / 2]},
          {"last_ended_ms", ended_ms.empty() ? 0.0 : ended_ms.back()}};
    }
    return out;
  }

 private:
  // Tally of one kind over the life of the object; the numbers only grow.
  struct Counted {
    std::size_t opened = 0;
    // By gRPC status code, with calls that ended OK under 0.
    std::map<int, std::size_t> ended;
    // Of the first call that ended with an error.
    std::string first_message;
    // When each call ended, after the first call of the flood was opened.
    std::vector<double> ended_ms;
  };

  // Declared ahead because Reactor refers to Call while Call contains Reactors.
  struct Call;

  template <class Base>
  class Reactor final : public Base {
   public:
    explicit Reactor(Call& call) : call_(call) {}
    // The last callback gRPC makes for a call. It frees nothing, since calls_ owns the call.
    void OnDone(const grpc::Status& status) override { call_.owner.Ended(call_.kind, status); }

   private:
    Call& call_;
  };

  // Holds everything gRPC reads or writes during the call, so it must not move or go before the
  // call is done. The reactors only store the reference they get while Call is still being built.
  struct Call {
    Call(HeldStreams& owner, FloodKind kind)
        : owner(owner), kind(kind), rpc(*this), receive(*this), bridge(*this) {}
    HeldStreams& owner;
    const FloodKind kind;
    grpc::ClientContext context;
    pb::ReceiveRequest receive_request;
    pb::RpcCall rpc_in;
    pb::StreamData bridge_in;
    pb::CreateStreamRequest create_request;
    pb::CreateStreamResponse create_response;
    // One of them is started.
    Reactor<grpc::ClientBidiReactor<pb::RpcCall, pb::RpcCall>> rpc;
    Reactor<grpc::ClientReadReactor<pb::BusMessage>> receive;
    Reactor<grpc::ClientBidiReactor<pb::StreamData, pb::StreamData>> bridge;
  };

  std::size_t openLocked(FloodKind kind) BELMORIC_REQUIRES(mu_) {
    // The lookup adds an empty tally for a kind not opened yet, so a kind that is merely waited
    // for can appear in the report with zeros.
    const Counted& counted = counts_[kind];
    std::size_t ended = 0;
    for (const auto& [code, n] : counted.ended)
      ended += n;
    return counted.opened - ended;
  }

  // Called once for each call, from gRPC's callbacks rather than the script's own flow, hence the
  // lock.
  void Ended(FloodKind kind, const grpc::Status& status) {
    base::MutexLock lock(mu_);
    Counted& counted = counts_[kind];
    ++counted.ended[status.error_code()];
    counted.ended_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began_)
            .count());
    // An error without text leaves the field empty, so the next error that has one fills it.
    if (!status.ok() && counted.first_message.empty())
      counted.first_message = status.error_message();
    --open_;
    // Notified with mu_ held: the destructor's wait cannot return before the lock is released, so
    // ended_ still exists here.
    ended_.NotifyAll();
  }

  base::Mutex mu_;
  base::CondVar ended_;
  std::list<std::unique_ptr<Call>> calls_ BELMORIC_GUARDED_BY(mu_);
  std::map<FloodKind, Counted> counts_ BELMORIC_GUARDED_BY(mu_);
  std::size_t open_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point began_ BELMORIC_GUARDED_BY(mu_);
};

namespace {

// The exchange of the flood's `index`th call: E itself, or with `distinct` one of its own, E with
// "-<index>" after its suffix.
std::string FloodExchange(const Step& step, long long index) {
  const std::string exchange = step.Get("exchange");
  return step.Has("distinct") ? fmt::format("{}-{}", exchange, index) : exchange;
}

// A failed publication does not stop the flood; it is counted and the next one is sent.
base::Result<nlohmann::json> FloodPublish(TestPlugin& plugin, const Step& step) {
  auto count = Number(step, "count", 1);
  auto size = Number(step, "payload_size", 0);
  if (!count) return base::Fail(count.error());
  if (!size) return base::Fail(size.error());
  // A negative size counts as zero, since the cast would otherwise turn it into an enormous
  // length.
  const std::string payload(static_cast<std::size_t>(std::max(0LL, *size)), 'f');
  std::size_t published = 0;
  std::size_t failed = 0;
  std::string first_error;
  for (long long i = 0; i < *count; ++i) {
    grpc::Status status = plugin.Publish(FloodExchange(step, i), step.Get("topic"), payload);
    if (status.ok()) {
      ++published;
      continue;
    }
    // The old value is compared, so only the first failure leaves its message.
    if (failed++ == 0) first_error = status.error_message();
  }
  nlohmann::json out = Ok();
  out["published"] = published;
  out["failed"] = failed;
  out["first_error"] = first_error;
  return out;
}

base::Result<nlohmann::json> FloodSubscribe(TestPlugin& plugin, const Step& step) {
  auto count = Number(step, "count", 1);
  if (!count) return base::Fail(count.error());
  std::size_t accepted = 0;
  std::size_t refused = 0;
  std::optional<grpc::Status> first_refusal;
  const bool unsubscribe = step.Has("unsubscribe");
  std::size_t unsubscribed = 0;
  for (long long i = 0; i < *count; ++i) {
    const std::string exchange = FloodExchange(step, i);
    // A topic for each round, flood.0, flood.1 and so on, so that no subscription repeats an
    // earlier one.
    const std::string topic = fmt::format("flood.{}", i);
    grpc::Status status = plugin.Subscribe(exchange, topic);
    if (!status.ok()) {
      ++refused;
      if (!first_refusal) first_refusal = status;
      continue;
    }
    ++accepted;
    // Undone before the next subscription is made, so while both calls succeed the flood holds at
    // most one at a time.
    if (unsubscribe && plugin.Unsubscribe(exchange, topic).ok()) ++unsubscribed;
  }
  nlohmann::json out = Ok();
  out["accepted"] = accepted;
  out["unsubscribed"] = unsubscribed;
  out["refused"] = refused;
  // Zero when nothing was refused.
  out["refused_code"] = first_refusal ? first_refusal->error_code() : 0;
  out["refused_message"] = first_refusal ? first_refusal->error_message() : "";
  return out;
}

base::Result<nlohmann::json> FloodHandler(TestPlugin& plugin, const Step& step) {
  auto count = Number(step, "count", 1);
  if (!count) return base::Fail(count.error());
  std::size_t accepted = 0;
  std::size_t refused = 0;
  std::optional<std::pair<int, std::string>> first_refusal;
  for (long long i = 0; i < *count; ++i) {
    pb::RegisterRpcHandlerResponse response;
    grpc::Status status = plugin.RegisterRpcHandler(FloodExchange(step, i),
                                                    fmt::format("flood.{}", i), false, &response);
    // A handler counts as accepted only when the call went through and the response agrees.
    if (status.ok() && response.success()) {
      ++accepted;
      continue;
    }
    ++refused;
    if (!first_refusal) {
      // A refusal inside the response is kept with code 0, so refused_code 0 beside a nonzero
      // "refused" means the call itself worked and the response said no.
      first_refusal =
          status.ok() ? std::pair(0, response.error_message())
                      : std::pair(static_cast<int>(status.error_code()), status.error_message());
    }
  }
  nlohmann::json out = Ok();
  out["accepted"] = accepted;
  out["refused"] = refused;
  out["refused_code"] = first_refusal ? first_refusal->first : 0;
  out["refused_message"] = first_refusal ? first_refusal->second : "";
  return out;
}

// Sends a request only after the previous one was answered or timed out, so the times are round
// trips without a queue of the step's own making.
base::Result<nlohmann::json> Latency(RpcStream* rpc, const Step& step) {
  if (!rpc) return base::Fail(base::Error("latency: no rpc stream is open"));
  auto count = Number(step, "count", 100);
  if (!count || *count <= 0) return base::Fail(base::Error("latency: count=N expected"));
  std::vector<double> answered_ms;
  std::size_t failed = 0;
  for (long long i = 0; i < *count; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto id = rpc->SendRequest(step.Get("exchange"), step.Get("method"), step.Get("payload"));
    auto response = rpc->WaitResponse(id, kRequestWait);
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - started;
    // Only a missing response counts as failed and stays out of the quantiles; one that carries an
    // error is timed like the rest.
    if (!response) {
      ++failed;
      continue;
    }
    answered_ms.push_back(took.count());
  }
  std::sort(answered_ms.begin(), answered_ms.end());
  auto quantile = [&](double q) {
    if (answered_ms.empty()) return 0.0;
    // Rounds the position down: with 100 answers p50 takes index 49 (from 49.5) and p99 index 98
    // (from 98.01), while the maximum is index 99.
    const auto at = static_cast<std::size_t>(q * static_cast<double>(answered_ms.size() - 1));
    return answered_ms[at];
  };
  nlohmann::json out = Ok();
  out["answered"] = answered_ms.size();
  out["failed"] = failed;
  out["p50_ms"] = quantile(0.5);
  out["p99_ms"] = quantile(0.99);
  out["max_ms"] = answered_ms.empty() ? 0.0 : answered_ms.back();
  return out;
}

base::Result<nlohmann::json> RpcFlood(RpcStream* rpc, const Step& step) {
  if (!rpc) return base::Fail(base::Error("rpc-flood: no rpc stream is open"));
  std::string method = step.Get("method");
  // Hexadecimal lets a script name a method with bytes it could not write as text; it takes
  // precedence over method=.
  if (step.args.contains("method_hex")) {
    auto bytes = base::HexDecode(step.Get("method_hex"));
    if (!bytes) return base::Fail(base::Error("rpc-flood: method_hex is no hexadecimal"));
    method = std::move(*bytes);
  }
  auto count = Number(step, "count", -1);
  auto ms = Number(step, "ms", -1);
  auto window = Number(step, "window", 16);
  if (!count || !ms || !window) return base::Fail(base::Error("rpc-flood: bad number"));
  // Both default to -1, so the two sides are equal when both or neither were given, and exactly
  // one has to be.
  if ((*count < 0) == (*ms < 0) || *window < 1) {
    return base::Fail(base::Error("rpc-flood: one of count=N and ms=N, and window >= 1"));
  }
  // Responses already on the stream from earlier steps count as answered before the flood.
  const std::size_t before = rpc->Responses().size();
  // Matters only with ms=N; with count=N the loop does not look at the clock.
  const auto until = std::chrono::steady_clock::now() + Millis(*ms);
  std::size_t sent = 0;
  while (*count >= 0 ? sent < static_cast<std::size_t>(*count)
                     : std::chrono::steady_clock::now() < until) {
    if (sent >= static_cast<std::size_t>(*window)) {
      // Keeps at most `window` requests unanswered: with window=16 and nothing before, sixteen go
      // out freely, and the seventeenth waits for 1 answer, the next for 2.
      const std::size_t wanted = before + sent - static_cast<std::size_t>(*window) + 1;
      // No progress within the limit ends the sending, and the report then shows fewer answered
      // than sent.
      if (rpc->WaitResponseCount(wanted, kLastAnswers) < wanted) break;
    }
    rpc->SendRequest(step.Get("exchange"), method);
    ++sent;
  }
  rpc->WaitResponseCount(before + sent, kLastAnswers);
  const auto responses = rpc->Responses();
  std::size_t failed = 0;
  // Starts at `before`, so errors from earlier steps are not counted.
  for (std::size_t i = before; i < responses.size(); ++i) {
    if (!responses[i].error().empty()) ++failed;
  }
  nlohmann::json out = Ok();
  out["sent"] = sent;
  out["answered"] = responses.size() - before;
  out["failed"] = failed;
  return out;
}

}  // namespace

FloodSteps::FloodSteps(TestPlugin& plugin) : plugin_(plugin) {}

// Defined here because the unique_ptr to HeldStreams needs the complete type to destroy it.
FloodSteps::~FloodSteps() = default;

// An empty optional means the verb is none of these; `rpc` may be null for the verbs that do not
// use it.
std::optional<base::Result<nlohmann::json>> FloodSteps::Run(const Step& step, RpcStream* rpc) {
  if (step.verb == "flood-publish") return FloodPublish(plugin_, step);
  if (step.verb == "flood-subscribe") return FloodSubscribe(plugin_, step);
  if (step.verb == "flood-handler") return FloodHandler(plugin_, step);
  if (step.verb == "latency") return Latency(rpc, step);
  if (step.verb == "rpc-flood") return RpcFlood(rpc, step);
  if (step.verb != "flood-streams") return std::nullopt;
  // The default of 0 waits for every stream to end, unless the limit runs out first.
  auto open = Number(step, "open_at_most", 0);
  auto limit = Number(step, "limit_ms", 60000);
  if (!open) return base::Fail(open.error());
  if (!limit) return base::Fail(limit.error());
  // Kept for later steps, whose streams join the earlier ones, so limits and counts cover all
  // streams opened so far.
  if (!held_) held_ = std::make_unique<HeldStreams>();
  std::map<FloodKind, std::size_t> open_of_kind;
  for (FloodKind kind :
       {FloodKind::kRpc, FloodKind::kReceive, FloodKind::kBridge, FloodKind::kCreate}) {
    auto count = Number(step, FloodKindName(kind), 0);
    if (!count) return base::Fail(count.error());
    for (long long i = 0; i < *count; ++i)
      held_->Open(plugin_, kind, static_cast<std::size_t>(i));
    const std::string open_key = fmt::format("{}_open_at_most", FloodKindName(kind));
    // A kind without a limit of its own counts only towards the total.
    if (!step.args.contains(open_key)) continue;
    auto kind_open = Number(step, open_key, 0);
    if (!kind_open) return base::Fail(kind_open.error());
    open_of_kind[kind] = static_cast<std::size_t>(*kind_open);
  }
  // Waits once, after all kinds are opened: rpc=100 with open_at_most=10 returns when 90 have
  // ended or the time is up.
  held_->WaitOpenAtMost(static_cast<std::size_t>(*open), open_of_kind, Millis(*limit));
  nlohmann::json out = Ok();
  out["streams"] = held_->Counts();
  return out;
}

}  // namespace belmoric::testplugin
