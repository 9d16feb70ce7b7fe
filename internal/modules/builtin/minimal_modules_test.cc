#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "internal/base/one_shot.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/config/config.h"
#include "internal/core/exchanges.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/config/config_module.h"
#include "internal/modules/plugin_manager/plugin_manager.h"
#include "internal/modules/plugin_runtime/plugin_runtime.h"
#include "internal/modules/power_events_controller/power_events_controller.h"

namespace belmoric::builtin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::shared_ptr<const core::AgentConfigInterface> Settings(std::vector<std::string> plugins) {
  auto settings = std::make_shared<module::testing::FakeAgentConfig>();
  settings->plugins = std::move(plugins);
  return settings;
}

TEST(PluginRuntimeTest, AnswersWhetherPluginsAreStopped) {
  auto bus = module::testing::NewTestBus();
  plugin_runtime::PluginRuntime runtime;
  EXPECT_EQ(runtime.Name(), "agent-core:plugin-runtime");

  auto without_settings =
      runtime.Start(base::Context::Background(), runtime.Name(), bus, nullptr, nullptr);
  ASSERT_FALSE(without_settings);
  EXPECT_EQ(without_settings.error().Message(), "plugin runtime module requires AgentConfig");

  ASSERT_TRUE(
      runtime.Start(base::Context::Background(), runtime.Name(), bus, Settings({}), nullptr));
  auto status = bus->Request(std::string(core::kPluginControlExchange), "are_plugins_stopped",
                             "core", {}, "ignored", 5s);
  ASSERT_TRUE(status.ok()) << status.error->Message();
  EXPECT_EQ(status.payload, R"({"all_stopped":true,"stopped_plugins":[],"running_plugins":[]})");

  auto other = bus->Request(std::string(core::kPluginControlExchange), "stop_all_ordered", "core",
                            {}, "", 5s);
  ASSERT_TRUE(other.ok()) << other.error->Message();
  EXPECT_EQ(other.payload, "stopped");

  EXPECT_TRUE(runtime.Stop());
  // The exchange keeps answering after the module has stopped.
  EXPECT_TRUE(bus->Request(std::string(core::kPluginControlExchange), "are_plugins_stopped", "core",
                           {}, "", 5s)
                  .ok());

  auto running = plugin_runtime::pluginsStoppedReply({"database.Ab12Cd34", "auditor.Xy98Zw76"});
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, R"({"all_stopped":false,"stopped_plugins":[],)"
                      R"("running_plugins":["database.Ab12Cd34","auditor.Xy98Zw76"]})");
}

TEST(PluginRuntimeTest, OffersTheHostTransitionMethods) {
  plugin_runtime::PluginRuntime runtime;
  auto table = runtime.GetRpcHandlers();
  ASSERT_EQ(table.size(), 1u);
  const auto& methods = table.at(std::string(core::kActionsExchange));
  std::vector<std::string> names;
  for (const auto& [name, handler] : methods) {
    names.push_back(name);
    auto reply = handler(std::string(core::kActionsExchange), name, "actions.Ab12Cd34", {}, "");
    // An unstarted runtime has no configuration to find the receipts next to the database in.
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error->Message(),
              "database path is unavailable for durable host transition receipts");
  }
  EXPECT_THAT(names, ::testing::ElementsAre("prepare_host_transition", "query_host_transition",
                                            "restore_host_transition"));
}

class PluginManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config::LoadAgent(scratch_.File("belmoric.conf")));
    ASSERT_TRUE(config_service_->StartWithVersion(
        base::Context::Background(), config_service_->Name(), bus_, nullptr, nullptr, "1.0"));
  }
  // The bus goes with the test: its inproc addresses are the process's, and the next test's
  // configuration service listens on the same one.
  void TearDown() override {
    (void)manager_->Stop();  // a manager whose start the test refused has nothing to stop
    EXPECT_TRUE(config_service_->Stop());
    EXPECT_TRUE(bus_->Close());
  }

  base::Result<> StartManager(std::vector<std::string> plugins) {
    return manager_->Start(base::Context::Background(), manager_->Name(), bus_,
                           Settings(std::move(plugins)), nullptr);
  }

  base::testing::TempDir scratch_;
  module::testing::LogCapture logs_;
  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  std::shared_ptr<config_module::configModule> config_service_ =
      std::make_shared<config_module::configModule>();
  std::shared_ptr<plugin_manager::pluginManagerModule> manager_ =
      std::make_shared<plugin_manager::pluginManagerModule>();
};

TEST_F(PluginManagerTest, CreatesThePluginDirectoryAndHearsTheFirstAutostartEvent) {
  const std::string dir = scratch_.File("lib/plugins");
  ASSERT_TRUE(config::Set("agent.plugin_dir", dir));
  ASSERT_TRUE(StartManager({"database"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  struct Request {
    std::string method, caller, payload;
  };
  auto asked = std::make_shared<base::OneShot<Request>>();
  ASSERT_TRUE(
      bus_->Serve("plugin.v1.control",
                  [asked](const std::string&, const std::string& method, const std::string& caller,
                          const core::Metadata&, const std::string& payload) {
                    asked->TryPut({method, caller, payload});
                    core::RpcReply reply;
                    reply.payload = "started";
                    return reply;
                  }));
  // Published the moment Start has returned, as the agent does: the listener is already there.
  ASSERT_TRUE(bus_->Publish(std::string(core::kPluginEventExchange), "autostart.begin", "core", {},
                            "all_modules_ready"));
  auto request = asked->WaitFor(5s);
  ASSERT_TRUE(request) << "the runtime is asked to start the configured plugins";
  EXPECT_EQ(request->method, "start_all_ordered");
  EXPECT_EQ(request->caller, "plugin_manager");
  EXPECT_EQ(request->payload, "");

  auto table = manager_->GetRpcHandlers();
  ASSERT_EQ(table.size(), 1u);
  ASSERT_EQ(table.at(std::string(core::kActionsExchange)).size(), 1u);
  auto reply =
      table.at(std::string(core::kActionsExchange))
          .at("discover_plugin_updates")(std::string(core::kActionsExchange),
                                         "discover_plugin_updates", "actions.Ab12Cd34", {}, "");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error->Message(), "not implemented");
  EXPECT_TRUE(manager_->Stop());
}

TEST_F(PluginManagerTest, StartChecksAndTheirTexts) {
  auto none = StartManager({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no plugins configured (check config system)");

  scratch_.Write("occupied", "a file, not a directory");
  ASSERT_TRUE(config::Set("agent.plugin_dir", scratch_.File("occupied/plugins")));
  auto blocked = StartManager({"database"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "failed to create plugin directory: mkdir " +
                                           scratch_.File("occupied") + ": not a directory");
}

TEST(PluginManagerStartTest, NeedsTheConfigurationService) {
  base::testing::TempDir scratch;
  ASSERT_TRUE(config::LoadAgent(scratch.File("belmoric.conf")));
  // Nothing serves "config.v1.service" on this bus.
  auto unserved_bus = module::testing::NewTestBus();
  plugin_manager::pluginManagerModule manager;
  auto unreadable = manager.Start(base::Context::Background(), manager.Name(), unserved_bus,
                                  Settings({"database"}), nullptr);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message(),
            "failed to get plugin directory: config get request failed for key "
            "'agent.plugin_dir': RPC error from exchange='config.v1.service' method='get': no "
            "handler registered for exchange 'config.v1.service'");
}

TEST(PowerEventsControllerTest, StartsAndStops) {
  power_events_controller::PowerEventsController controller;
  EXPECT_EQ(controller.Name(), "agent-core:power-events");
  EXPECT_TRUE(
      controller.Start(base::Context::Background(), controller.Name(), nullptr, nullptr, nullptr));
  EXPECT_TRUE(controller.Stop());
}

}  // namespace
}  // namespace belmoric::builtin
