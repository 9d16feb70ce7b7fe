/*
 * Drives the control module through a real test bus and checks four outcomes: the reply, the event
 * on the internal exchange, the state of the removal signals, and the log levels with their
 * override file. The fixture loads configuration from a scratch directory and registers its own
 * filter and signals before it starts the module. The filter and signals are process-wide, so each
 * test installs fresh ones. Two tests leave the fixture's module aside, to call the handler
 * directly or to make publishing fail.
 */
#include "internal/modules/agent_control/agent_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/testing/temp_dir.h"
#include "internal/config/config.h"
#include "internal/core/exchanges.h"
#include "internal/logging/component_filter.h"
#include "internal/module/testing/module_testing.h"
#include "internal/shared/stop_channels.h"

namespace belmoric::agent_control {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A plugin name, a dot and an instance part: the form of caller that may close the removal
// signals.
constexpr char kGateway[] = "api-gateway.Ab12Cd34";

class AgentControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config::LoadAgent(scratch_.File("belmoric.conf")));
    logging::SetGlobalFilterHandler(filter_);
    shared::SetDeleteChan(delete_chan_);
    shared::SetArchiveChan(archive_chan_);
    ASSERT_TRUE(bus_);
    // Subscribed before the module starts, so no event can be lost. The empty topic list lets
    // "shutdown", "delete" and "archive" all through, as the tests read each of them from this
    // socket.
    auto events = bus_->Subscribe(std::string(core::kAgentInternalExchange), {});
    ASSERT_TRUE(events);
    events_ = *events;
    ASSERT_TRUE(
        module_->Start(base::Context::Background(), module_->Name(), bus_, nullptr, nullptr));
  }
  void TearDown() override {
    EXPECT_TRUE(module_->Stop());
    // Takes the fixture's filter out of the process-wide slot, so that later tests do not find it
    // there.
    logging::SetGlobalFilterHandler(nullptr);
  }

  core::RpcReply Call(const std::string& method, const std::string& caller,
                      const std::string& payload = "") {
    return bus_->Request(std::string(core::kAgentControlExchange), method, caller, {}, payload, 5s);
  }

  // Reads the override file, which lies in the same directory as the loaded configuration file.
  std::string OverrideFile() const { return scratch_.Read("belmoric-settings.conf"); }

  base::testing::TempDir scratch_;
  module::testing::LogCapture logs_;
  // A default Config starts at the info level with no component levels, which is the state the
  // tests for rejected input compare against.
  std::shared_ptr<logging::ComponentFilterHandler> filter_ = logging::NewComponentFilterHandler(
      std::make_shared<logging::testing::RecordingHandler>(), logging::Config{});
  shared::StopChannel delete_chan_ = std::make_shared<base::Signal>();
  shared::StopChannel archive_chan_ = std::make_shared<base::Signal>();
  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  bus::socket::SocketPtr events_;
  std::shared_ptr<agentControlModule> module_ = std::make_shared<agentControlModule>();
};

// An empty caller is accepted too: a stop has no check on who asks.
TEST_F(AgentControlTest, StopPublishesShutdownForAnyCaller) {
  for (const std::string caller : {"monitoring.Zz99Yy88", "agent-core:scheduler", ""}) {
    auto reply = Call("stop", caller);
    ASSERT_TRUE(reply.ok()) << reply.error->Message();
    EXPECT_EQ(reply.payload, "Shutdown requested");
    EXPECT_TRUE(reply.metadata.empty());

    auto frame = module::testing::NextFrame(*events_);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->topic, "shutdown");
    EXPECT_EQ(frame->envelope.source(), "agent-core:agent-control");
    // Compares the whole map, so a stop event must carry "triggered_by" and nothing else; removal
    // events add "__source".
    EXPECT_EQ(bus::v1::MetadataOf(frame->envelope), (core::Metadata{{"triggered_by", caller}}));
    EXPECT_TRUE(frame->envelope.payload().empty());
  }
  EXPECT_FALSE(delete_chan_->IsClosed());
  EXPECT_FALSE(archive_chan_->IsClosed());
}

TEST_F(AgentControlTest, OnlyAGatewayInstanceClosesTheRemovalSignals) {
  struct Case {
    std::string caller;
    bool closes;
  };
  // The accepted caller has to come last. A closed signal stays closed, so any refused caller
  // after it would find the channel closed and fail its check.
  const Case cases[] = {
      {"my-api-gateway.Ab12Cd34", false},  // contains the name, is another plugin
      {"api-gateway-proxy.Ab12Cd34", false},
      {"monitoring.api-gateway", false},  // the name as instance part
      {"api-gateway", false},             // no instance part: not an instance identity
      {"agent-core:agent-control", false},
      {kGateway, true},
  };
  // Delete and archive have separate signals and once-guards, so the same table can run for both
  // on one module.
  for (const auto& [method, reply_text, channel] :
       {std::tuple{"delete", "Delete requested", delete_chan_},
        std::tuple{"archive", "Archive requested", archive_chan_}}) {
    for (const auto& c : cases) {
      auto reply = Call(method, c.caller);
      ASSERT_TRUE(reply.ok()) << reply.error->Message();
      EXPECT_EQ(reply.payload, reply_text);

      auto frame = module::testing::NextFrame(*events_);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->topic, method);
      EXPECT_EQ(frame->envelope.source(), "agent-core:agent-control");
      EXPECT_EQ(bus::v1::MetadataOf(frame->envelope),
                (core::Metadata{{"triggered_by", c.caller}, {"__source", c.caller}}));
      // The signal is the only thing that depends on the caller; the reply and the event are the
      // same for refused callers.
      EXPECT_EQ(channel->IsClosed(), c.closes) << method << " from " << c.caller;
    }
  }
}

TEST_F(AgentControlTest, RemovalSignalIsClosedOncePerModule) {
  ASSERT_TRUE(Call("delete", kGateway).ok());
  ASSERT_TRUE(delete_chan_->IsClosed());

  // A signal registered afterwards is left alone: the first request used the once-guard up.
  auto later = std::make_shared<base::Signal>();
  shared::SetDeleteChan(later);
  // The handler looks the signal up on each request and so does see the new one; only the used
  // guard keeps it open.
  auto again = Call("delete", kGateway);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.payload, "Delete requested");
  EXPECT_FALSE(later->IsClosed());
  EXPECT_FALSE(archive_chan_->IsClosed());
}

TEST_F(AgentControlTest, UnknownMethodIsNotImplemented) {
  // "Stop" shows that method names are matched with regard to case.
  for (const std::string method : {"Stop", "reboot"}) {
    auto reply = Call(method, kGateway);
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(reply.payload.empty());
    // A refusal crosses the bus as metadata: the message under one key and the side that raised it
    // under the other.
    EXPECT_EQ(reply.metadata.at("__rpc_error"), "not implemented");
    EXPECT_EQ(reply.metadata.at("__rpc_error_source"), "handler");
  }
  // The short wait limits the time spent proving that a rejected method publishes nothing.
  EXPECT_FALSE(module::testing::NextFrame(*events_, 50ms));
  EXPECT_TRUE(logs_.Has("unsupported control method rejected"));
}

TEST_F(AgentControlTest, HandlerRefusesAnotherExchange) {
  // A state without a bus is enough, because the exchange is checked before anything is published.
  ControlState state;
  state.logger = logging::NewModuleLogger("test");
  auto reply = handleRpcRequest(state, "other.v1.control", "stop", kGateway, {}, "");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error->Message(),
            "handler received request for unexpected exchange: other.v1.control");
}

TEST_F(AgentControlTest, RequestsAreAnsweredAfterStop) {
  // Stop ends the watcher but leaves the handler on the bus, so the request below is still
  // answered. TearDown then calls Stop a second time, which must also succeed.
  ASSERT_TRUE(module_->Stop());
  EXPECT_TRUE(logs_.Has("stop signal received"));
  EXPECT_TRUE(logs_.Has("agent control stopped"));
  EXPECT_EQ(Call("stop", kGateway).payload, "Shutdown requested");
}

TEST(AgentControlPublishTest, FailedPublicationFailsTheRequestAndClosesNothing) {
  module::testing::LogCapture logs;
  auto bus = module::testing::NewTestBus();
  ASSERT_TRUE(bus);
  // Serving the internal exchange makes it request/reply, so publishing on it fails.
  ASSERT_TRUE(bus->Serve(std::string(core::kAgentInternalExchange),
                         [](auto&&...) { return core::RpcReply{}; }));
  auto delete_chan = std::make_shared<base::Signal>();
  shared::SetDeleteChan(delete_chan);
  agentControlModule module;
  ASSERT_TRUE(module.Start(base::Context::Background(), module.Name(), bus, nullptr, nullptr));

  // The caller is a valid gateway instance, so for "delete" the failed publication is the only
  // thing that keeps the signal open.
  for (const std::string method : {"stop", "delete"}) {
    auto reply =
        bus->Request(std::string(core::kAgentControlExchange), method, kGateway, {}, "", 5s);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.metadata.at("__rpc_error"),
              "internal error: failed to publish internal shutdown event");
    EXPECT_EQ(reply.metadata.at("__rpc_error_source"), "handler");
  }
  EXPECT_FALSE(delete_chan->IsClosed());
  EXPECT_TRUE(logs.Has("failed to publish internal shutdown request"));
  ASSERT_TRUE(module.Stop());
}

// Adds a helper for level changes. The reply is the same whether or not a level was applied, so
// these tests look at the filter, the override file and the log instead.
class ModifyLogLevelTest : public AgentControlTest {
 protected:
  core::RpcReply Modify(const std::string& payload) {
    auto reply = Call("modify_log_level", kGateway, payload);
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(reply.payload, "Modify log level requested");
    return reply;
  }
};

TEST_F(ModifyLogLevelTest, GlobalLevelIsAppliedAndStoredInLowerCase) {
  Modify(R"({"global_level":"DEBUG"})");
  EXPECT_EQ(filter_->GlobalLevel(), logging::kLevelDebug);
  EXPECT_THAT(OverrideFile(), HasSubstr("[logging]\nlevel = \"debug\""));

  // The file keeps the caller's word in lower case, "warning", although the filter holds the warn
  // level; the word is not replaced by another name for the level.
  Modify(R"({"global_level":"warning"})");
  EXPECT_EQ(filter_->GlobalLevel(), logging::kLevelWarn);
  EXPECT_THAT(OverrideFile(), HasSubstr("level = \"warning\""));
}

TEST_F(ModifyLogLevelTest, UnusablePayloadsChangeNothing) {
  // The first six payloads fail as input: empty, not JSON, or a wrong type at some depth. The last
  // one has the right shape but names an unknown level, so it fails later, when the level is
  // applied; hence the two log messages checked below.
  for (const std::string payload :
       {"", "not json", R"({"global_level":5})", R"({"component_log_levels":{}})",
        R"({"component_log_levels":[{"level":1,"component":"a"}]})", R"(["debug"])",
        R"({"global_level":"verbose"})"}) {
    Modify(payload);
    EXPECT_EQ(filter_->GlobalLevel(), logging::kLevelInfo) << payload;
    EXPECT_TRUE(filter_->ComponentLevels()->empty()) << payload;
  }
  // The file must not exist at all: a failed change does not even create an empty one.
  EXPECT_FALSE(std::filesystem::exists(scratch_.File("belmoric-settings.conf")));
  EXPECT_TRUE(logs_.Has("invalid request payload"));
  EXPECT_TRUE(logs_.Has("failed to update global level"));
}

TEST_F(ModifyLogLevelTest, ComponentEntriesAreAppliedOneByOne) {
  // The first entry has an unknown level and must not hold up the second. The unknown member
  // "extra" is ignored, and "TRACE" is stored as "trace".
  Modify(R"({"component_log_levels":[
      {"level":"loud","component":"agent-core:scheduler"},
      {"level":"TRACE","component":"agent-core:plugin-runtime","extra":true}]})");
  auto levels = filter_->ComponentLevels();
  EXPECT_FALSE(levels->contains("agent-core:scheduler"));
  ASSERT_TRUE(levels->contains("agent-core:plugin-runtime"));
  EXPECT_EQ(levels->at("agent-core:plugin-runtime"), logging::kLevelTrace);
  EXPECT_EQ(filter_->GlobalLevel(), logging::kLevelInfo);

  std::string file = OverrideFile();
  EXPECT_THAT(file, HasSubstr("[logging.components]"));
  EXPECT_THAT(file, HasSubstr("\"agent-core:plugin-runtime\" = \"trace\""));
  EXPECT_THAT(file, Not(HasSubstr("scheduler")));
  EXPECT_EQ(logs_.Records("failed to update component level").size(), 1u);
}

TEST_F(ModifyLogLevelTest, MemberNamesMatchIgnoringCase) {
  Modify(R"({"Global_Level":"error"})");
  EXPECT_EQ(filter_->GlobalLevel(), logging::kLevelError);
}

TEST_F(ModifyLogLevelTest, LevelStaysAppliedWhenItCannotBePersisted) {
  // A directory where the override file belongs: it can be neither read nor replaced.
  std::filesystem::create_directory(scratch_.File("belmoric-settings.conf"));
  Modify(R"({"global_level":"debug","component_log_levels":[{"level":"error","component":"*"}]})");
  // Both levels are in force although neither could be saved: persisting comes second, and its
  // failure does not undo the change. Each level logs its own warning.
  EXPECT_EQ(filter_->GlobalLevel(), logging::kLevelDebug);
  EXPECT_EQ(filter_->ComponentLevels()->at("*"), logging::kLevelError);

  auto global = logs_.Records("global log level override not persisted");
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0].level, logging::kLevelWarn);
  auto component = logs_.Records("component log level override not persisted");
  ASSERT_EQ(component.size(), 1u);
  EXPECT_EQ(module::testing::LogCapture::Attr(component[0], "target_component"), "*");
}

TEST_F(ModifyLogLevelTest, WithoutConfiguredLoggingNothingIsApplied) {
  logging::SetGlobalFilterHandler(nullptr);
  Modify(R"({"global_level":"debug"})");
  auto failed = logs_.Records("failed to update global level");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(module::testing::LogCapture::Attr(failed[0], "error"),
            "filter handler not initialized");
  // Nothing is written when the level could not be applied, so the file holds no level that was
  // refused at run time.
  EXPECT_FALSE(std::filesystem::exists(scratch_.File("belmoric-settings.conf")));
}

}  // namespace
}  // namespace belmoric::agent_control
