// The manager behind the real bus: what a requester sees of the manager's replies once the bus
// has carried them (error texts, "__rpc_error_source", payloads).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/bus/v1/bus_v1.h"
#include "internal/rpc/manager_test_fixture.h"

namespace belmoric::rpc {
namespace {

using namespace std::chrono_literals;
using testing::AnswerWith;
using testing::FakeAgentConfig;
using testing::FakePluginStream;
using ::testing::HasSubstr;
using testing::ServeTrackingBus;

// The manager and the tests share one bus: handlers go in through manager_, and requests go in
// through bus_, so each reply crosses the real bus before a test looks at it. SetUp builds both
// anew for every test, so no registration carries over from one to the next.
class RpcManagerOnBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = bus::v1::NewBus(&config_);
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::make_shared<ServeTrackingBus>(std::shared_ptr<core::MessageBus>(std::move(*bus)));
    // The plugin's silence shows as the manager's time-out, well inside the requester's own.
    manager_ = NewRpcManager(bus_, &config_, {10s, 2s});
    // NewRpcManager reports a bus it cannot work with by returning null, so this also shows that
    // the tracking wrapper is accepted. A fatal failure here keeps the test body from running with
    // no manager.
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    // The fixture's hold on the manager goes first, while the bus is still open; closing the bus
    // comes last.
    manager_.reset();
    (void)bus_->Close();
  }

  // Every request names the same source and sends no metadata, so whatever metadata a handler sees
  // was added on the way. The 8s has to stay above the manager's wait for a silent plugin, or the
  // requester's own time-out would hide the manager's text.
  core::RpcReply Request(const std::string& exchange, const std::string& method) {
    return bus_->Request(exchange, method, "agent-core:scheduler", {}, "req", 8s);
  }

  static std::string Origin(const core::RpcReply& reply) {
    auto found = reply.metadata.find("__rpc_error_source");
    return found == reply.metadata.end() ? "<none>" : found->second;
  }

  // Declared first and so destroyed last: the bus and the manager are both given its address.
  FakeAgentConfig config_{0};
  std::shared_ptr<ServeTrackingBus> bus_;
  std::shared_ptr<RpcManager> manager_;
};

TEST_F(RpcManagerOnBusTest, ModuleRepliesAndTheirOrigins) {
  ASSERT_TRUE(manager_->RegisterModuleHandler(
      "module.m", "actions.v1.core", "ok",
      [](const std::string&, const std::string& method, const std::string& source,
         const core::Metadata& metadata, const std::string& payload) {
        // Echoes what reached the handler, with "|" between the parts. The at() call would throw
        // if "__rpc_method" had not been added, as Request sends empty metadata.
        return core::RpcReply{
            method + "|" + source + "|" + metadata.at("__rpc_method") + "|" + payload,
            {},
            std::nullopt};
      }));
  ASSERT_TRUE(manager_->RegisterModuleHandler(
      "module.m", "actions.v1.core", "own_origin",
      [](const std::string&, const std::string&, const std::string&, const core::Metadata&,
         const std::string&) {
        // This handler names its own origin and the next one names none. The first must come
        // through as "policy", while the second is filled in as "handler".
        return core::RpcReply{{}, {{"__rpc_error_source", "policy"}}, base::Error("denied")};
      }));
  ASSERT_TRUE(
      manager_->RegisterModuleHandler("module.m", "actions.v1.core", "plain_error",
                                      [](const std::string&, const std::string&, const std::string&,
                                         const core::Metadata&, const std::string&) {
                                        return core::RpcReply{{}, {}, base::Error("broken")};
                                      }));

  core::RpcReply ok = Request("actions.v1.core", "ok");
  ASSERT_TRUE(ok.ok()) << ok.error->Message();
  EXPECT_EQ(ok.payload, "ok|agent-core:scheduler|ok|req");

  core::RpcReply own = Request("actions.v1.core", "own_origin");
  // The handler said only "denied"; the exchange and method in front of it are added on the way to
  // the requester.
  EXPECT_EQ(own.error->Message(),
            "RPC error from exchange='actions.v1.core' method='own_origin': denied");
  EXPECT_EQ(Origin(own), "policy");
  EXPECT_EQ(Origin(Request("actions.v1.core", "plain_error")), "handler");

  ASSERT_TRUE(manager_->UnregisterModuleHandler("module.m", "actions.v1.core", "ok"));
  core::RpcReply gone = Request("actions.v1.core", "ok");
  // Two methods are still registered on the exchange, so the bus goes on handing it to the
  // manager. The manager's own "no registered" text then stands behind the bus's prefix, and the
  // origin is "internal" because no handler ran.
  EXPECT_EQ(gone.error->Message(),
            "RPC error from exchange='actions.v1.core' method='ok': no registered module or "
            "plugin handler found for exchange='actions.v1.core' method='ok'");
  EXPECT_EQ(Origin(gone), "internal");
}

// Exchanges a plugin serves are its to name: each goes once no module's or plugin's handler is left
// on it, whichever goes last, so that handlers on exchanges by the thousand leave nothing behind,
// and the name is free for any use again.
TEST_F(RpcManagerOnBusTest, AnExchangeGoesWithItsLastHandler) {
  // Takes arguments of any kind, so it converts to the handler type at each registration that uses
  // it.
  auto answer = [](auto&&...) { return core::RpcReply{"module", {}, std::nullopt}; };
  ASSERT_TRUE(manager_->RegisterModuleHandler("module.m", "shared.v1.rr", "m", answer));
  ASSERT_TRUE(manager_->RegisterPluginHandler("p.aaaa1111", "shared.v1.rr", "p", false));
  ASSERT_TRUE(manager_->RegisterPluginHandler("p.aaaa1111", "whole.v1.rr", "", true));
  ASSERT_TRUE(manager_->RegisterPluginHandler("p.aaaa1111", "methods.v1.rr", "a", false));
  ASSERT_TRUE(manager_->RegisterPluginHandler("p.aaaa1111", "methods.v1.rr", "b", false));
  ASSERT_TRUE(manager_->RegisterPluginHandler("q.bbbb2222", "other.v1.rr", "", true));
  // One entry on "shared.v1.rr", one wildcard on "whole.v1.rr" and two methods on "methods.v1.rr"
  // make 4: the count is of entries, not of exchanges.
  EXPECT_EQ(manager_->PluginHandlerCount("p.aaaa1111"), 4u);
  EXPECT_EQ(manager_->PluginHandlerCount("q.bbbb2222"), 1u);

  manager_->UnregisterPluginHandler("p.aaaa1111");
  EXPECT_EQ(manager_->PluginHandlerCount("p.aaaa1111"), 0u);
  for (const std::string exchange : {"whole.v1.rr", "methods.v1.rr"}) {
    EXPECT_FALSE(bus_->GetExchangeAddress(exchange)) << exchange;
    // Subscribing shows that the name can be put to another use, not merely that its address is
    // gone. The subscriber is closed at once because "whole.v1.rr" is served again below.
    auto subscriber = bus_->Subscribe(exchange, {});
    ASSERT_TRUE(subscriber) << exchange << ": " << subscriber.error().Message();
    ASSERT_TRUE((*subscriber)->Close());
  }
  // The module's handler keeps its exchange, and another plugin's its own.
  EXPECT_EQ(Request("shared.v1.rr", "m").payload, "module");
  EXPECT_TRUE(bus_->GetExchangeAddress("other.v1.rr"));
  // The plugin's entry on this exchange went earlier, so this removes the last handler, and the
  // exchange must go with it. Here a module goes last, where above it was a plugin.
  ASSERT_TRUE(manager_->UnregisterModuleHandler("module.m", "shared.v1.rr", "m"));
  EXPECT_FALSE(bus_->HasReplyHandler("shared.v1.rr"));

  // A name left is served again like a new one.
  ASSERT_TRUE(manager_->RegisterModuleHandler("module.m", "whole.v1.rr", "m", answer));
  EXPECT_EQ(Request("whole.v1.rr", "m").payload, "module");
}

// The stages build on each other: a handler with no stream, then a stream that answers, then the
// same stream gone silent. The wildcard lets "get" and "fail" both reach the plugin.
TEST_F(RpcManagerOnBusTest, PluginRepliesAndFailuresThroughTheBus) {
  ASSERT_TRUE(manager_->RegisterPluginHandler("db.aaaa1111", "database.v1.kv", "", true));
  core::RpcReply no_stream = Request("database.v1.kv", "get");
  EXPECT_THAT(no_stream.error->Message(), HasSubstr("no active gRPC stream found"));
  EXPECT_EQ(Origin(no_stream), "internal");

  // The callback holds a plain pointer, so the stream does not keep the manager alive after
  // TearDown lets go of it.
  RpcManager* manager = manager_.get();
  auto stream = std::make_shared<FakePluginStream>();
  stream->AnswerWith([manager](const ::plugin::v1::RpcCall& request) {
    auto reply = testing::PluginReply(request, "value");
    (*reply.mutable_metadata())["rows"] = "1";
    // The error is added to a reply that already has its metadata, which is how the test can check
    // that "rows" survives a failure.
    if (request.method_topic() == "fail") reply.set_error("no such key");
    manager->HandlePluginResponse("db.aaaa1111", reply);
  });
  auto handle = manager_->RegisterPluginStream("db.aaaa1111", stream);

  core::RpcReply answered = Request("database.v1.kv", "get");
  ASSERT_TRUE(answered.ok()) << answered.error->Message();
  EXPECT_EQ(answered.payload, "value");
  EXPECT_EQ(answered.metadata.at("rows"), "1");

  core::RpcReply failed = Request("database.v1.kv", "fail");
  // Three layers show in this text: the bus's exchange and method, the manager's "plugin handler
  // error: ", and the plugin's own "no such key".
  EXPECT_EQ(failed.error->Message(),
            "RPC error from exchange='database.v1.kv' method='fail': plugin handler error: no "
            "such key");
  EXPECT_EQ(Origin(failed), "handler");
  EXPECT_EQ(failed.metadata.at("rows"), "1");

  // The stream stays registered but no longer answers, so the manager sends the call and waits.
  // That ends in a time-out, not in the missing stream error seen at the start.
  stream->AnswerWith(nullptr);
  core::RpcReply timed_out = Request("database.v1.kv", "get");
  EXPECT_THAT(timed_out.error->Message(),
              HasSubstr("timeout waiting for response from plugin db.aaaa1111"));
  EXPECT_EQ(Origin(timed_out), "internal");
}

TEST_F(RpcManagerOnBusTest, PluginCannotTakeAnExchangeAModuleServesItself) {
  // Served straight on the bus, past the manager, so no registration with the manager mentions
  // this exchange. The refusals below depend on the manager asking the bus who already serves it.
  ASSERT_TRUE(
      bus_->Serve("agent.v1.control", [](const std::string&, const std::string&, const std::string&,
                                         const core::Metadata&, const std::string&) {
        return core::RpcReply{"Shutdown requested", {}, std::nullopt};
      }));
  EXPECT_FALSE(manager_->RegisterPluginHandler("evil.cccc3333", "agent.v1.control", "", true));
  EXPECT_FALSE(manager_->RegisterPluginHandler("evil.cccc3333", "agent.v1.control", "stop", false));
  // The original answer shows that the refused registrations did not replace the module's handler
  // on the bus.
  core::RpcReply reply = Request("agent.v1.control", "stop");
  ASSERT_TRUE(reply.ok()) << reply.error->Message();
  EXPECT_EQ(reply.payload, "Shutdown requested");
}

}  // namespace
}  // namespace belmoric::rpc
