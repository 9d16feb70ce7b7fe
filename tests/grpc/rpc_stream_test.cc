// The RPC stream: the plugin's own requests to the bus, the agent's requests to the plugin, and
// the ways a stream ends (closed, oversized, wedged, replaced, stopped).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
#include "tests/grpc/harness.h"

namespace belmoric::plugin_host::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

const std::string kControl = "demo.v1.control";

// An AGENT_REQUEST answered with its own payload, or with `error` when that is set.
testplugin::AgentRequestHandler Echo(std::string error = {}) {
  return [error](const pb::RpcCall& request) -> std::optional<pb::RpcCall> {
    pb::RpcCall answer;
    answer.set_request_id(request.request_id());
    answer.set_call_type(pb::RpcCall::PLUGIN_RESPONSE);
    answer.set_payload(request.payload());
    answer.set_error(error);
    (*answer.mutable_metadata())["answered_by"] = "plugin";
    (*answer.mutable_metadata())["__rpc_error_source"] = "plugin-claim";
    return answer;
  };
}

// Opens the stream and waits until the runtime admitted it.
std::unique_ptr<testplugin::RpcStream> OpenAdmitted(Harness& h, testplugin::TestPlugin& plugin,
                                                    std::size_t admitted_before = 0) {
  auto stream = plugin.OpenRpcStream();
  auto admitted = h.controller().WaitFor("admit", admitted_before + 1);
  EXPECT_THAT(admitted, SizeIs(admitted_before + 1));
  return stream;
}

std::string MetadataValue(const pb::RpcCall& call, const std::string& key) {
  auto found = call.metadata().find(key);
  return found == call.metadata().end() ? "<absent>" : found->second;
}

// Holds bus handlers until the test opens it, counting those it holds.
class Gate {
 public:
  void Hold() {
    base::MutexLock lock(mu_);
    ++held_;
    changed_.NotifyAll();
    changed_.Wait(mu_, [this] { return open_; });
  }
  core::RpcReply Pass(const std::string& payload) {
    Hold();
    return core::RpcReply{payload, {}, std::nullopt};
  }
  bool WaitHeld(int count) {
    base::MutexLock lock(mu_);
    return base::testing::WaitBounded(changed_, mu_, 10s, [&] { return held_ >= count; });
  }
  int Held() {
    base::MutexLock lock(mu_);
    return held_;
  }
  void Open() {
    base::MutexLock lock(mu_);
    open_ = true;
    changed_.NotifyAll();
  }

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  int held_ = 0;
  bool open_ = false;
};

// Opens the gate when the test ends, also when it ends early: declared after the harness, it lets
// the held handlers go before the harness stops the bus.
class OpenAtExit {
 public:
  explicit OpenAtExit(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  ~OpenAtExit() { gate_->Open(); }
  OpenAtExit(const OpenAtExit&) = delete;
  OpenAtExit& operator=(const OpenAtExit&) = delete;

 private:
  std::shared_ptr<Gate> gate_;
};

TEST(PluginRequestTest, InvalidRequestsAndUnexpectedCallTypes) {
  Harness h;
  h.RegisterPlugin();
  auto stream = OpenAdmitted(h, h.plugin());

  for (const auto& [exchange, method] : std::vector<std::pair<std::string, std::string>>{
           {"demo.v1.svc", ""}, {"", "run"}, {"", ""}}) {
    auto id = stream->SendRequest(exchange, method);
    auto answer = stream->WaitResponse(id, 3s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->call_type(), pb::RpcCall::AGENT_RESPONSE);
    EXPECT_EQ(answer->error(), "");
    EXPECT_THAT(answer->metadata(),
                UnorderedElementsAre(
                    Pair("__rpc_error", "Invalid Request: exchange and MethodTopic required")));
  }
  // The request id is echoed as it came, also when empty.
  pb::RpcCall empty_id;
  empty_id.set_call_type(pb::RpcCall::PLUGIN_REQUEST);
  ASSERT_TRUE(stream->Write(empty_id));

  // Calls the agent does not expect from a plugin are ignored; the stream stays.
  for (int type : {0, 2, 3, 9}) {
    pb::RpcCall odd;
    odd.set_request_id("odd-" + std::to_string(type));
    odd.set_call_type(static_cast<pb::RpcCall::CallType>(type));
    ASSERT_TRUE(stream->Write(odd));
  }
  auto id = stream->SendRequest("", "x");
  ASSERT_TRUE(stream->WaitResponse(id, 3s));
  ASSERT_TRUE(stream->WaitResponse("", 3s));
  EXPECT_THAT(stream->Responses(), SizeIs(5));
  EXPECT_THAT(h.RecordsOf("rpcstream: received unexpected call type"), SizeIs(3));
  EXPECT_THAT(h.RecordsOf("rpcstream: received unspecified call type from plugin (reqid)"),
              SizeIs(1));
}

TEST(PluginRequestTest, ReachesTheBusAsThePluginWithReservedKeysReplaced) {
  Harness h;
  h.RegisterPlugin();
  base::Mutex mu;
  std::string seen_source;
  core::Metadata seen_metadata;
  ASSERT_TRUE(h.bus().Serve("demo.v1.svc", [&](const std::string&, const std::string&,
                                               const std::string& source,
                                               const core::Metadata& metadata,
                                               const std::string& payload) {
    base::MutexLock lock(mu);
    seen_source = source;
    seen_metadata = metadata;
    return core::RpcReply{"re:" + payload, {{"served", "yes"}, {"__rpc_error", ""}}, std::nullopt};
  }));
  auto stream = OpenAdmitted(h, h.plugin());
  auto id = stream->SendRequest("demo.v1.svc", "lookup", "q",
                                {{"__source", "evil"}, {"__rpc_method", "other"}, {"k", "v"}});
  auto answer = stream->WaitResponse(id, 3s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), "");
  EXPECT_EQ(answer->payload(), "re:q");
  EXPECT_THAT(answer->metadata(),
              UnorderedElementsAre(Pair("served", "yes"), Pair("__rpc_error", "")));
  {
    base::MutexLock lock(mu);
    EXPECT_EQ(seen_source, kPluginID);
    EXPECT_THAT(seen_metadata,
                UnorderedElementsAre(Pair("__source", kPluginID), Pair("__rpc_method", "lookup"),
                                     Pair("k", "v")));
  }
  // A present but empty "__rpc_error" is a success, noted in a record.
  EXPECT_THAT(h.RecordsOf("plugin_request handler returned error in metadata"), SizeIs(1));
}

TEST(PluginRequestTest, FailuresAreRelayedWithTheirOrigin) {
  // Long enough that only the slow handler runs out of time, however busy the machine is.
  HarnessOptions options;
  options.service.plugin_request_timeout = 1s;
  Harness h(std::move(options));
  h.RegisterPlugin();
  // The slow handler answers only after the test is over.
  auto slow = std::make_shared<Gate>();
  const OpenAtExit open_at_exit(slow);
  auto serve = [&](const std::string& exchange, core::RpcReply reply,
                   std::shared_ptr<Gate> gate = nullptr) {
    ASSERT_TRUE(h.bus().Serve(exchange, [reply, gate](auto&&...) {
      if (gate) gate->Hold();
      return reply;
    }));
  };
  serve("demo.v1.broken", {"lost payload", {}, base::Error("boom")});
  serve("demo.v1.owned", {{}, {{"__rpc_error_source", "config-store"}}, base::Error("owned")});
  serve("database.v1.config", {{}, {}, base::Error("config key not found: agent.x")});
  serve("demo.v1.slow", {"late", {}, std::nullopt}, slow);

  struct Case {
    std::string exchange;
    std::string error;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"nobody.v1.home",
       "RPC error from exchange='nobody.v1.home' method='m': no handler registered for exchange "
       "'nobody.v1.home'",
       "internal"},
      {"demo.v1.broken", "RPC error from exchange='demo.v1.broken' method='m': boom", "handler"},
      {"demo.v1.owned", "RPC error from exchange='demo.v1.owned' method='m': owned",
       "config-store"},
      {"database.v1.config",
       "RPC error from exchange='database.v1.config' method='m': config key not found: agent.x",
       "handler"},
      {"demo.v1.slow", "request to exchange='demo.v1.slow' method='m' timed out after 1s",
       "internal"},
  };
  auto stream = OpenAdmitted(h, h.plugin());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exchange);
    auto id = stream->SendRequest(c.exchange, "m", "p");
    auto answer = stream->WaitResponse(id, 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error(), c.error);
    EXPECT_EQ(answer->payload(), "");
    EXPECT_THAT(answer->metadata(), UnorderedElementsAre(Pair("__rpc_error_source", c.origin)));
  }
  // A missing configuration key is an expected answer: no degradation record for it.
  auto degraded = h.RecordsOf("plugin request via bus failed");
  EXPECT_THAT(degraded, SizeIs(4));
  for (const auto& record : degraded) {
    EXPECT_THAT(Harness::Attr(record, "error"), ::testing::Not(HasSubstr("config key not found")));
  }
  EXPECT_THAT(h.RecordsOf("plugin request via bus returned an expected condition"), SizeIs(1));
}

// Every request of a plugin that asks for what nobody serves fails, and is answered so; the
// agent's log gets the first few, not one record for each.
TEST(PluginRequestTest, FailedRequestsAreEachAnsweredAndLoggedAFewTimes) {
  HarnessOptions options;
  options.service.plugin_records = {.burst = 3, .interval = std::chrono::hours(1)};
  Harness h(std::move(options));
  h.RegisterPlugin();
  auto stream = OpenAdmitted(h, h.plugin());
  for (int i = 0; i < 8; ++i) {
    auto answer = stream->WaitResponse(stream->SendRequest("nobody.v1.home", "m"), 5s);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->error().empty());
  }
  EXPECT_THAT(h.RecordsOf("plugin request via bus failed"), SizeIs(3));
  EXPECT_THAT(h.RecordsOf("plugin request via bus failure details"), SizeIs(3));
}

TEST(PluginRequestTest, ShortRequestIsAnsweredBeforeALongOneAndWorkersAreBounded) {
  HarnessOptions options;
  options.service.plugin_request_workers = 2;
  options.service.plugin_request_queue = 4;
  Harness h(std::move(options));
  h.RegisterPlugin();
  // Before the gate's opener: a handler let go at the end still counts on them.
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto gate = std::make_shared<Gate>();
  const OpenAtExit open_at_exit(gate);
  // "short" is answered at once; everything else is held at the gate.
  ASSERT_TRUE(h.bus().Serve(
      "demo.v1.work", [&, gate](const std::string&, const std::string&, const std::string&,
                                const core::Metadata&, const std::string& payload) {
        int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        if (payload != "short") gate->Hold();
        --running;
        return core::RpcReply{payload, {}, std::nullopt};
      }));
  auto stream = OpenAdmitted(h, h.plugin());
  auto long_id = stream->SendRequest("demo.v1.work", "run", "long");
  ASSERT_TRUE(gate->WaitHeld(1));
  auto short_id = stream->SendRequest("demo.v1.work", "run", "short");
  ASSERT_TRUE(stream->WaitResponse(short_id, 5s));
  EXPECT_THAT(stream->Responses(), SizeIs(1));

  // One more for the worker that served "short": its answer is sent before that worker is free
  // again, so both workers are known to be held only once the gate holds two.
  std::vector<std::string> ids = {long_id, stream->SendRequest("demo.v1.work", "run", "held")};
  ASSERT_TRUE(gate->WaitHeld(2));
  // Four wait for a worker; the next is refused at once, and no third request reaches the bus.
  for (int i = 0; i < 4; ++i)
    ids.push_back(stream->SendRequest("demo.v1.work", "run", std::to_string(i)));
  const std::string refused_id = stream->SendRequest("demo.v1.work", "run", "refused");
  auto refused = stream->WaitResponse(refused_id, 5s);
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused->error(), HasSubstr("plugin request refused"));
  EXPECT_EQ(gate->Held(), 2);

  gate->Open();
  for (const auto& id : ids)
    EXPECT_TRUE(stream->WaitResponse(id, 5s)) << id;
  auto responses = stream->Responses();
  ASSERT_THAT(responses, SizeIs(8));
  EXPECT_EQ(responses[0].request_id(), short_id);
  EXPECT_EQ(most.load(), 2);
}

TEST(PluginRequestTest, SlowRequestsBeyondTheWorkersWaitWithoutHoldingUpTheStream) {
  // The production sizes: eight workers, sixty-four waiting. The bus time-out is only kept out
  // of the way: every request is held until the test opens the gate.
  HarnessOptions options;
  options.service.plugin_request_timeout = 60s;
  Harness h(std::move(options));
  h.RegisterPlugin();
  auto gate = std::make_shared<Gate>();
  const OpenAtExit open_at_exit(gate);
  ASSERT_TRUE(h.bus().Serve(
      "demo.v1.slow",
      [gate](const std::string&, const std::string&, const std::string&, const core::Metadata&,
             const std::string& payload) { return gate->Pass(payload); }));
  auto stream = OpenAdmitted(h, h.plugin());
  stream->ServeAgentRequests(Echo());
  ASSERT_TRUE(h.plugin().RegisterRpcHandler(kControl, "run", false).ok());

  // One more than there are workers: the ninth waits for a worker, and the stream still reads
  // the plugin's answer to the agent.
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i)
    ids.push_back(stream->SendRequest("demo.v1.slow", "run", std::to_string(i)));
  ASSERT_TRUE(gate->WaitHeld(8));
  auto reply = h.bus().Request(kControl, "run", "agent-core:scheduler", {}, "ping", 10s);
  ASSERT_TRUE(reply.ok()) << reply.error->Message();
  EXPECT_EQ(reply.payload, "ping");

  // Filling the queue: the request beyond workers and queue is refused at once, while the
  // others are still held.
  for (int i = 9; i < 8 + 64; ++i)
    ids.push_back(stream->SendRequest("demo.v1.slow", "run", std::to_string(i)));
  const std::string refused_id = stream->SendRequest("demo.v1.slow", "run", "refused");
  auto refused = stream->WaitResponse(refused_id, 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->call_type(), pb::RpcCall::AGENT_RESPONSE);
  EXPECT_EQ(refused->error(),
            "plugin request refused: 8 requests are being served and 64 wait on this rpc stream");
  EXPECT_EQ(refused->payload(), "");
  EXPECT_THAT(refused->metadata(), UnorderedElementsAre(Pair("__rpc_error_source", "internal")));
  EXPECT_EQ(gate->Held(), 8);
  EXPECT_THAT(stream->Responses(), SizeIs(1));
  EXPECT_THAT(h.RecordsOf("plugin request refused: rpc stream request queue full"), SizeIs(1));

  // Every request that was taken is served once the bus answers.
  gate->Open();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto answer = stream->WaitResponse(ids[i], 10s);
    ASSERT_TRUE(answer) << ids[i];
    EXPECT_EQ(answer->error(), "");
    EXPECT_EQ(answer->payload(), std::to_string(i));
  }
  EXPECT_EQ(gate->Held(), 8 + 64);
}

TEST(AgentRequestTest, ReachThePluginWithIdsAndMetadataAndCarryItsAnswer) {
  Harness h;
  h.RegisterPlugin();
  auto stream = OpenAdmitted(h, h.plugin());
  stream->ServeAgentRequests(Echo());
  pb::RegisterRpcHandlerResponse registered;
  ASSERT_TRUE(h.plugin().RegisterRpcHandler(kControl, "run", false, &registered).ok());
  ASSERT_TRUE(registered.success()) << registered.error_message();

  auto reply = h.bus().Request(kControl, "run", "agent-core:scheduler", {{"k", "v"}}, "ping", 3s);
  ASSERT_TRUE(reply.ok()) << reply.error->Message();
  EXPECT_EQ(reply.payload, "ping");
  // Reserved keys of the plugin's answer do not reach the requester.
  EXPECT_THAT(reply.metadata, Contains(Pair("answered_by", "plugin")));
  EXPECT_THAT(reply.metadata, ::testing::Not(Contains(Pair("__rpc_error_source", "plugin-claim"))));

  auto requests = stream->WaitAgentRequests(1, 3s);
  ASSERT_THAT(requests, SizeIs(1));
  EXPECT_THAT(requests[0].request_id(), ::testing::StartsWith("agent-"));
  EXPECT_EQ(requests[0].exchange(), kControl);
  EXPECT_EQ(requests[0].method_topic(), "run");
  EXPECT_EQ(requests[0].payload(), "ping");
  EXPECT_EQ(MetadataValue(requests[0], "k"), "v");
  EXPECT_EQ(MetadataValue(requests[0], "__rpc_method"), "run");
  EXPECT_EQ(MetadataValue(requests[0], "__source"), "agent-core:scheduler");

  stream->ServeAgentRequests(Echo("nope"));
  auto failed = h.bus().Request(kControl, "run", "agent-core:scheduler", {}, "x", 3s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error->Message(),
            "RPC error from exchange='demo.v1.control' method='run': plugin handler error: nope");
  EXPECT_THAT(failed.metadata, Contains(Pair("__rpc_error_source", "handler")));
  requests = stream->WaitAgentRequests(2, 3s);
  ASSERT_THAT(requests, SizeIs(2));
  EXPECT_NE(requests[0].request_id(), requests[1].request_id());
}

TEST(RegisterRpcHandlerTest, RefusalsAreRepliesNotStatusErrors) {
  Harness h;
  h.RegisterPlugin();
  ASSERT_TRUE(h.rpc().RegisterModuleHandler("module.agent-core:test", "actions.v1.core", "prepare",
                                            [](auto&&...) { return core::RpcReply{}; }));
  struct Case {
    std::string exchange;
    std::string method;
    bool wildcard;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "run", false, "Exchange cannot be empty"},
      {"actions.v1.core", "", true,
       "cannot register wildcard handler for exchange 'actions.v1.core' because internal modules "
       "are handling methods on this exchange"},
      {"actions.v1.core", "prepare", false, "'prepare' already handled by module"},
      {kControl, "", false, "methodTopic cannot be empty for non-wildcard handler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    pb::RegisterRpcHandlerResponse response;
    ASSERT_TRUE(h.plugin().RegisterRpcHandler(c.exchange, c.method, c.wildcard, &response).ok());
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.error_message(), c.error);
  }
  // The empty exchange is refused before the RPC manager and without a record.
  EXPECT_THAT(h.RecordsOf("error registering plugin handler"), SizeIs(3));
}

// Another plugin's control exchange is refused like any registration, in the reply; a plugin that
// keeps asking gets a few WARN records, not one for each refusal.
TEST(RegisterRpcHandlerTest, AnotherPluginsControlExchangeIsRefusedWithAFewRecords) {
  HarnessOptions options;
  options.service.plugin_records = {.burst = 3, .interval = std::chrono::hours(1)};
  Harness h(std::move(options));
  h.RegisterPlugin();
  for (int i = 0; i < 6; ++i) {
    pb::RegisterRpcHandlerResponse response;
    ASSERT_TRUE(h.plugin().RegisterRpcHandler("victim.v1.control", "", true, &response).ok());
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.error_message(),
              "permission denied: exchange 'victim.v1.control' is served only by plugin 'victim'");
  }
  auto refused = h.RecordsOf("plugin handler registration refused");
  ASSERT_THAT(refused, SizeIs(3));
  EXPECT_EQ(refused[0].level, logging::kLevelWarn);
  EXPECT_EQ(Harness::Attr(refused[0], "plugin_name"), "demo");
  EXPECT_EQ(Harness::Attr(refused[0], "exchange"), "victim.v1.control");
  EXPECT_THAT(h.RecordsOf("error registering plugin handler"), SizeIs(0));

  pb::RegisterRpcHandlerResponse own;
  ASSERT_TRUE(h.plugin().RegisterRpcHandler(kControl, "", true, &own).ok());
  EXPECT_TRUE(own.success()) << own.error_message();
}

// Each handler holds an exchange of the bus: a plugin holds at most the cap, one WARN says so, and
// the exchanges go with the plugin's handlers.
TEST(RegisterRpcHandlerTest, HandlersBeyondTheLimitAreRefusedAndRecordedOnce) {
  HarnessOptions options;
  options.service.limits.max_rpc_handlers = 3;
  Harness h(std::move(options));
  h.RegisterPlugin();
  for (const char* method : {"a", "b"}) {
    pb::RegisterRpcHandlerResponse response;
    ASSERT_TRUE(h.plugin().RegisterRpcHandler("demo.v1.many", method, false, &response).ok());
    ASSERT_TRUE(response.success()) << response.error_message();
  }
  pb::RegisterRpcHandlerResponse whole;
  ASSERT_TRUE(h.plugin().RegisterRpcHandler("demo.v1.whole", "", true, &whole).ok());
  ASSERT_TRUE(whole.success()) << whole.error_message();
  for (const char* exchange : {"demo.v1.fresh", "demo.v1.many", "demo.v1.other"}) {
    pb::RegisterRpcHandlerResponse response;
    auto refused = h.plugin().RegisterRpcHandler(exchange, "c", false, &response);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << exchange;
    EXPECT_THAT(refused.error_message(),
                HasSubstr("at most 3 rpc handlers (agent.plugin_limits.max_rpc_handlers)"));
  }
  // A refused registration made nothing on the bus.
  EXPECT_FALSE(h.bus().GetExchangeAddress("demo.v1.fresh"));
  const auto records = h.RecordsOf("plugin call refused: limit reached");
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].level, logging::kLevelWarn);
  EXPECT_EQ(Harness::Attr(records[0], "plugin_name"), "demo");
  EXPECT_EQ(Harness::Attr(records[0], "limit"), "agent.plugin_limits.max_rpc_handlers");
  EXPECT_EQ(Harness::Attr(records[0], "limit_value"), "3");

  // As the runtime does when the plugin stops: its exchanges go, and the names are free again.
  h.rpc().UnregisterPluginHandler(std::string(Harness::kPluginID));
  for (const char* exchange : {"demo.v1.many", "demo.v1.whole"}) {
    EXPECT_FALSE(h.bus().GetExchangeAddress(exchange)) << exchange;
    EXPECT_TRUE(h.plugin().Subscribe(exchange, "t").ok()) << exchange;
  }
}

TEST(RpcStreamTest, OversizedMessageResetsTheStreamAndIsReportedWithItsSize) {
  Harness h;
  h.RegisterPlugin();
  auto stream = OpenAdmitted(h, h.plugin());
  ASSERT_TRUE(h.plugin().RegisterRpcHandler(kControl, "run", false).ok());
  // An agent request the plugin never answers, pending when the stream is reset.
  std::thread pending([&] {
    auto reply = h.bus().Request(kControl, "run", "agent-core:scheduler", {}, "", 5s);
    ASSERT_FALSE(reply.ok());
    EXPECT_THAT(reply.error->Message(),
                HasSubstr("plugin gone: plugin demo.Ab3dE6gH stopped (oversized plugin message: "
                          "received "));
  });
  ASSERT_THAT(stream->WaitAgentRequests(1, 3s), SizeIs(1));

  pb::RpcCall big;
  big.set_request_id("big");
  big.set_call_type(pb::RpcCall::PLUGIN_REQUEST);
  big.set_exchange("demo.v1.svc");
  big.set_method_topic("run");
  big.set_payload(std::string(5 * 1024 * 1024, 'o'));
  const auto observed = std::to_string(big.ByteSizeLong());
  stream->Write(big);

  auto end = stream->WaitEnd(5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(end->error_message(),
            "grpc: received message larger than max (" + observed + " vs. 4194304)");
  pending.join();

  auto reported = h.controller().WaitFor("oversized", 1);
  ASSERT_THAT(reported, SizeIs(1));
  EXPECT_THAT(reported[0].args, ::testing::ElementsAre(observed, "4194304"));
  EXPECT_THAT(h.controller().WaitFor("stream_closed", 1), SizeIs(1));
  auto warned = h.RecordsOf("oversized plugin message; resetting plugin stream");
  ASSERT_THAT(warned, SizeIs(1));
  EXPECT_EQ(Harness::Attr(warned[0], "observed_bytes"), observed);

  // The plugin opens a new stream, which the runtime admits again.
  auto again = OpenAdmitted(h, h.plugin(), 1);
  again->ServeAgentRequests(Echo());
  EXPECT_TRUE(h.bus().Request(kControl, "run", "agent-core:scheduler", {}, "", 3s).ok());
}

TEST(RpcStreamTest, WedgedSendLaneResetsTheStream) {
  HarnessOptions options;
  options.rpc.wedge_timeout = 300ms;
  options.small_windows = true;
  Harness h(std::move(options));
  h.RegisterPlugin();
  auto stream = OpenAdmitted(h, h.plugin());
  ASSERT_TRUE(h.plugin().RegisterRpcHandler(kControl, "run", false).ok());
  stream->PauseReading(true);

  // A small request the paused plugin never answers, then requests big enough to fill the
  // transport's windows.
  base::Mutex errors_mu;
  std::vector<std::string> errors;
  std::vector<std::thread> requesters;
  const auto started = std::chrono::steady_clock::now();
  auto request = [&](std::size_t bytes) {
    requesters.emplace_back([&, bytes] {
      auto reply =
          h.bus().Request(kControl, "run", "agent-core:scheduler", {}, std::string(bytes, 'w'), 8s);
      base::MutexLock lock(errors_mu);
      errors.push_back(reply.ok() ? "answered" : reply.error->Message());
    });
  };
  request(16);
  ASSERT_TRUE(h.WaitForRecord("forwarding request to plugin"));
  for (int i = 0; i < 5; ++i)
    request(1024 * 1024);

  ASSERT_TRUE(h.WaitForRecord("rpcstream send lane wedged; resetting plugin stream", 8s));
  stream->PauseReading(false);
  auto end = stream->WaitEnd(5s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(end->error_message(), "plugin rpc stream send lane wedged; stream reset");
  for (auto& requester : requesters)
    requester.join();

  // Nobody waited out a time-out (8 s from its own start, which is after `started`): a request
  // already sent failed quoting the reset, the others with the send lane's own errors, or found
  // the stream already gone.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
  EXPECT_THAT(errors, Contains("RPC error from exchange='demo.v1.control' method='run': plugin "
                               "gone: plugin demo.Ab3dE6gH stopped (rpc stream send lane wedged) "
                               "while request was pending"));
  // A request whose turn on the send lane came while the reset was finishing the call meets the
  // stream writer's own refusal.
  for (const auto& error : errors) {
    EXPECT_THAT(error, ::testing::AnyOf(HasSubstr("plugin gone"), HasSubstr("plugin rpc stream"),
                                        HasSubstr("rpc stream is closing"),
                                        HasSubstr("rpc stream closed by the transport"),
                                        HasSubstr("no active gRPC stream")));
  }
  EXPECT_THAT(h.controller().WaitFor("stream_closed", 1), SizeIs(1));
}

TEST(RpcStreamTest, ANewerStreamReplacesTheOlderWhoseCallEnds) {
  Harness h;
  h.RegisterPlugin();
  auto first = OpenAdmitted(h, h.plugin());
  ASSERT_TRUE(h.plugin().RegisterRpcHandler(kControl, "run", false).ok());
  first->ServeAgentRequests(Echo("routed to the old stream"));
  auto reconnected = h.Connect();
  reconnected->PresentSecrets({h.plugin().secret()});
  auto second = OpenAdmitted(h, *reconnected, 1);
  second->ServeAgentRequests(Echo());

  auto end = first->WaitEnd(5s);
  ASSERT_TRUE(end) << "the replaced stream's call stays open";
  EXPECT_EQ(end->error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(end->error_message(), "rpc stream replaced by a newer one");
  // The plugin was never without a stream: the runtime hears of no loss.
  EXPECT_THAT(h.controller().WaitFor("stream_closed", 1, 300ms), IsEmpty());
  auto reply = h.bus().Request(kControl, "run", "agent-core:scheduler", {}, "a", 3s);
  ASSERT_TRUE(reply.ok()) << reply.error->Message();
  EXPECT_EQ(reply.payload, "a");
  auto id = second->SendRequest("", "x");
  EXPECT_TRUE(second->WaitResponse(id, 3s));

  second->CloseSend();
  ASSERT_TRUE(second->WaitEnd(3s));
  EXPECT_THAT(h.controller().WaitFor("stream_closed", 1), SizeIs(1));
}

TEST(RpcStreamTest, OfStreamsOpenedAtOnceOnlyTheNewestIsServedAndTheOthersEnd) {
  Harness h;
  h.RegisterPlugin();
  ASSERT_TRUE(h.plugin().RegisterRpcHandler(kControl, "run", false).ok());
  std::vector<std::unique_ptr<testplugin::RpcStream>> streams;
  for (int i = 0; i < 20; ++i)
    streams.push_back(h.plugin().OpenRpcStream());
  for (std::size_t i = 0; i + 1 < streams.size(); ++i) {
    auto end = streams[i]->WaitEnd(5s);
    ASSERT_TRUE(end) << "stream " << i << " stays open";
    EXPECT_EQ(end->error_code(), grpc::StatusCode::ABORTED) << i;
  }
  // Those a newer one overtook before their turn were never admitted.
  EXPECT_LE(h.controller().Calls("admit").size(), streams.size());
  streams.back()->ServeAgentRequests(Echo());
  // Answered once the newest is served, which is after the one before it has ended.
  auto id = streams.back()->SendRequest("", "x");
  ASSERT_TRUE(streams.back()->WaitResponse(id, 5s));
  auto reply = h.bus().Request(kControl, "run", "agent-core:scheduler", {}, "newest", 3s);
  ASSERT_TRUE(reply.ok()) << reply.error->Message();
  EXPECT_EQ(reply.payload, "newest");
  EXPECT_FALSE(streams.back()->WaitEnd(100ms));
  EXPECT_THAT(h.controller().Calls("stream_closed"), IsEmpty());
}

TEST(RpcStreamTest, StreamNotAdmittedRegistersNothing) {
  Harness h;
  h.RegisterPlugin();
  h.controller().RefuseAdmission();
  ASSERT_TRUE(h.plugin().RegisterRpcHandler(kControl, "run", false).ok());
  auto stream = h.plugin().OpenRpcStream();
  auto end = stream->WaitEnd(3s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(end->error_message(), "plugin process recovery already committed");
  auto reply = h.bus().Request(kControl, "run", "agent-core:scheduler", {}, "", 3s);
  ASSERT_FALSE(reply.ok());
  EXPECT_THAT(reply.error->Message(), HasSubstr("no active gRPC stream"));
  EXPECT_THAT(h.controller().Calls("stream_closed"), IsEmpty());
}

TEST(RpcStreamTest, StopOrTheCallsEndRemovesTheStreamAndTellsTheRuntime) {
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop of the service" : "plugin cancels the call");
    Harness h;
    h.RegisterPlugin();
    auto stream = OpenAdmitted(h, h.plugin());
    ASSERT_TRUE(h.plugin().RegisterRpcHandler(kControl, "run", false).ok());
    if (stop) {
      h.service().Stop();
    } else {
      stream->Cancel();
    }
    auto end = stream->WaitEnd(3s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->error_code(), grpc::StatusCode::CANCELLED);
    if (stop) {
      EXPECT_EQ(end->error_message(), "server stopping");
    }
    EXPECT_THAT(h.controller().WaitFor("stream_closed", 1), SizeIs(1));
    if (stop) {
      EXPECT_TRUE(h.WaitForRecord("rpcstream server context done (stop called)"));
    } else {
      // The cancellation reaches the call and its pending read at once; either may be seen first.
      EXPECT_THAT(h.RecordsOf("rpcstream context done").size() +
                      h.RecordsOf("rpcstream closing due to recv error/closure").size(),
                  1u);
    }
    auto reply = h.bus().Request(kControl, "run", "agent-core:scheduler", {}, "", 3s);
    ASSERT_FALSE(reply.ok());
    EXPECT_THAT(reply.error->Message(), HasSubstr("no active gRPC stream"));
  }
}

TEST(RpcStreamTest, AnswerFinishedAfterTheStreamEndedIsReportedNotSent) {
  Harness h;
  h.RegisterPlugin();
  auto serving = std::make_shared<base::Signal>();
  // The bus answers only once the stream has ended.
  auto answer = std::make_shared<base::Signal>();
  ASSERT_TRUE(h.bus().Serve("demo.v1.slow", [serving, answer](auto&&...) {
    serving->Close();
    answer->Wait();
    return core::RpcReply{"late", {}, std::nullopt};
  }));
  auto stream = OpenAdmitted(h, h.plugin());
  const std::string id = stream->SendRequest("demo.v1.slow", "run");
  const bool served = serving->WaitFor(10s);
  stream->CloseSend();
  auto end = stream->WaitEnd(10s);
  answer->Close();
  ASSERT_TRUE(served);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->ok()) << end->error_message();

  ASSERT_TRUE(h.WaitForRecord("rpcstream: error sending agent_response (for reqid)"));
  auto failed = h.RecordsOf("rpcstream: error sending agent_response (for reqid)");
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_EQ(Harness::Attr(failed[0], "req_id"), id);
  EXPECT_THAT(stream->Responses(), IsEmpty());
}

TEST(AgentRequestTest, RequestAboveTheCeilingFailsAloneAndTheStreamStays) {
  Harness h;
  h.RegisterPlugin();
  auto stream = OpenAdmitted(h, h.plugin());
  stream->ServeAgentRequests(Echo());
  ASSERT_TRUE(h.plugin().RegisterRpcHandler(kControl, "run", false).ok());

  auto big = h.bus().Request(kControl, "run", "agent-core:scheduler", {},
                             std::string(4194304 + 1, 'a'), 3s);
  ASSERT_FALSE(big.ok());
  EXPECT_THAT(big.error->Message(), HasSubstr("trying to send message larger than max ("));
  EXPECT_THAT(stream->WaitAgentRequests(1, 200ms), IsEmpty());

  auto small = h.bus().Request(kControl, "run", "agent-core:scheduler", {}, "fits", 3s);
  ASSERT_TRUE(small.ok()) << small.error->Message();
  EXPECT_EQ(small.payload, "fits");
  EXPECT_FALSE(stream->WaitEnd(0ms));
  EXPECT_THAT(h.controller().Calls("stream_closed"), IsEmpty());
}

}  // namespace
}  // namespace belmoric::plugin_host::testing
