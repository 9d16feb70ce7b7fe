#include "internal/modules/builtin/builtin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/testing/temp_dir.h"
#include "internal/config/config.h"
#include "internal/core/exchanges.h"
#include "internal/module/controller.h"
#include "internal/module/testing/module_testing.h"
#include "internal/rpc/fake_message_bus.h"
#include "internal/rpc/rpc_manager.h"
#include "internal/shared/stop_channels.h"

namespace belmoric::builtin {
namespace {

using namespace std::chrono_literals;

TEST(RegisterBuiltinModulesTest, RegistersTheTenModulesOnce) {
  module::testing::LogCapture logs;
  module::Registry registry;
  ASSERT_TRUE(RegisterBuiltinModules(registry));
  for (std::string_view name : module::kStartOrder) {
    auto found = registry.Get(std::string(name));
    ASSERT_TRUE(found) << name;
    EXPECT_EQ((*found)->Name(), name);
  }

  auto again = RegisterBuiltinModules(registry);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "Failed to register module agent-core:config-module: module already registered: "
            "agent-core:config-module");
  EXPECT_TRUE(logs.Has("failed to register module"));
}

// The ten modules behind a real bus, RPC manager and controller, as the agent starts them.
TEST(BuiltinModulesTest, StartServeAndStopTogether) {
  base::testing::TempDir scratch;
  ASSERT_TRUE(config::LoadAgent(scratch.File("belmoric.conf")));
  const std::string plugin_dir = scratch.File("plugins");
  ASSERT_TRUE(config::Set("agent.plugin_dir", plugin_dir));
  // The runtime keeps its ledger of process groups and its receipts beside the database file: the
  // built-in path is the host's own, where an installed agent's ledger names live plugins.
  ASSERT_TRUE(config::Set("database.db_file_path", scratch.File("data/belmoric_database.db")));
  module::testing::LogCapture logs;
  shared::SetDeleteChan(std::make_shared<base::Signal>());
  shared::SetArchiveChan(std::make_shared<base::Signal>());

  auto settings = std::make_shared<module::testing::FakeAgentConfig>();
  settings->plugins = {"database", "api-gateway"};
  // As in the agent, the settings view reports the roster the store holds.
  ASSERT_TRUE(config::Set("agent.plugins", nlohmann::json::array({"database", "api-gateway"})));
  auto real_bus = module::testing::NewTestBus();
  ASSERT_TRUE(real_bus);
  // The RPC manager must learn which exchanges modules serve themselves.
  auto bus = std::make_shared<rpc::testing::ServeTrackingBus>(real_bus);
  auto rpc = rpc::NewRpcManager(bus, settings.get());
  ASSERT_TRUE(rpc);
  module::Registry registry;
  ASSERT_TRUE(RegisterBuiltinModules(registry));
  auto controller = module::NewController(bus, rpc, settings, "0.51.0.0", registry);
  ASSERT_TRUE(controller);
  auto shutdown = bus->Subscribe(std::string(core::kAgentInternalExchange), {"shutdown"});
  ASSERT_TRUE(shutdown);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto started = (*controller)->StartModules(ctx);
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_TRUE(std::filesystem::is_directory(plugin_dir));
  ASSERT_TRUE(bus->Publish(std::string(core::kPluginEventExchange), "autostart.begin", "core", {},
                           "all_modules_ready"));
  // None of the configured plugins is installed (no repository is trusted here): the plugin
  // manager resolves none and asks the runtime for nothing.
  ASSERT_TRUE(logs.WaitFor("no configured plugins resolved for startup"));
  EXPECT_EQ(logs.Records("plugin not selected for startup").size(), 2u);
  EXPECT_FALSE(logs.Has("plugins started"));

  auto version = bus->Request(std::string(core::kConfigServiceExchange), "get", "tester",
                              {{"X-Config-Key", "agent.version"}}, "", 5s);
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version.payload, "0.51.0.0\n");

  auto stopped = bus->Request(std::string(core::kPluginControlExchange), "are_plugins_stopped",
                              "core", {}, "", 5s);
  ASSERT_TRUE(stopped.ok());
  EXPECT_THAT(stopped.payload, ::testing::HasSubstr(R"("all_stopped":true)"));

  auto stream = bus->Request(std::string(core::kStreamControlExchange), "create",
                             "database.Ab12Cd34", {}, "", 5s);
  ASSERT_TRUE(stream.ok()) << stream.error->Message();
  EXPECT_EQ(stream.metadata.at("stream_id").size(), 36u);

  // The four module handlers on "actions.v1.core" are routed by the RPC manager; each refuses an
  // empty request: it names no protocol version or carries no identity.
  const std::pair<std::string, std::string> routed[] = {
      {"discover_plugin_updates", "invalid plugin update discovery request"},
      {"prepare_host_transition", "invalid host transition identity"},
      {"query_host_transition", "invalid host transition identity"},
      {"restore_host_transition", "invalid host transition identity"},
  };
  for (const auto& [method, error] : routed) {
    auto reply =
        bus->Request(std::string(core::kActionsExchange), method, "actions.Ab12Cd34", {}, "", 5s);
    ASSERT_FALSE(reply.ok()) << method;
    EXPECT_EQ(reply.metadata.at("__rpc_error"), error) << method;
  }

  auto stop = bus->Request(std::string(core::kAgentControlExchange), "stop", "api-gateway.Ab12Cd34",
                           {}, "", 5s);
  ASSERT_TRUE(stop.ok());
  auto frame = module::testing::NextFrame(**shutdown);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->topic, "shutdown");

  cancel();
  (*controller)->StopModules();
  EXPECT_TRUE(logs.Has("all modules stopped"));
  EXPECT_TRUE(logs.Records("failed to stop module").empty());

  // Handlers were removed before their modules stopped; directly served exchanges keep answering.
  auto gone = bus->Request(std::string(core::kActionsExchange), "query_host_transition",
                           "actions.Ab12Cd34", {}, "", 5s);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.metadata.at("__rpc_error_source"), "internal");
  EXPECT_TRUE(bus->Request(std::string(core::kPluginControlExchange), "are_plugins_stopped", "core",
                           {}, "", 5s)
                  .ok());
  EXPECT_TRUE(bus->Close());
}

}  // namespace
}  // namespace belmoric::builtin
