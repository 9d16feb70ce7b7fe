/*
 * Tests the plugin runtime and the power events controller on their own, without a registry or a
 * module controller. The runtime is first started on a test bus and questioned by requests, then,
 * in a second test, left unstarted while its handlers are called directly. The power events
 * controller is started and stopped with no collaborators.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "internal/base/testing/temp_dir.h"
#include "internal/config/config.h"
#include "internal/core/exchanges.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/plugin_runtime/plugin_runtime.h"
#include "internal/modules/power_events_controller/power_events_controller.h"

namespace belmoric::builtin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Returns fake settings as a pointer to the const interface that Start accepts; the argument
// becomes the list of configured plugins.
std::shared_ptr<const core::AgentConfigInterface> Settings(std::vector<std::string> plugins) {
  auto settings = std::make_shared<module::testing::FakeAgentConfig>();
  settings->plugins = std::move(plugins);
  return settings;
}

TEST(PluginRuntimeTest, AnswersWhetherPluginsAreStopped) {
  auto bus = module::testing::NewTestBus();
  plugin_runtime::PluginRuntime runtime;
  EXPECT_EQ(runtime.Name(), "agent-core:plugin-runtime");

  // The settings are null here and the start must fail. The same object is started again below, so
  // a refused start has to leave it usable.
  auto without_settings =
      runtime.Start(base::Context::Background(), runtime.Name(), bus, nullptr, nullptr);
  ASSERT_FALSE(without_settings);
  EXPECT_EQ(without_settings.error().Message(), "plugin runtime module requires AgentConfig");

  ASSERT_TRUE(
      runtime.Start(base::Context::Background(), runtime.Name(), bus, Settings({}), nullptr));
  // The payload "ignored" shows that this method does not need a meaningful body. The reply is
  // compared as a whole string, which fixes the order and spacing of the JSON members too.
  auto status = bus->Request(std::string(core::kPluginControlExchange), "are_plugins_stopped",
                             "core", {}, "ignored", 5s);
  ASSERT_TRUE(status.ok()) << status.error->Message();
  EXPECT_EQ(status.payload, R"({"all_stopped":true,"stopped_plugins":[],"running_plugins":[]})");

  // This method answers with the plain text "stopped", not with a JSON document like the one
  // above.
  auto other = bus->Request(std::string(core::kPluginControlExchange), "stop_all_ordered", "core",
                            {}, "", 5s);
  ASSERT_TRUE(other.ok()) << other.error->Message();
  EXPECT_EQ(other.payload, "stopped");

  EXPECT_TRUE(runtime.Stop());
  // The exchange keeps answering after the module has stopped.
  EXPECT_TRUE(bus->Request(std::string(core::kPluginControlExchange), "are_plugins_stopped", "core",
                           {}, "", 5s)
                  .ok());

  // Calls the reply builder directly, as no plugin runs in this test. Two identifiers turn
  // all_stopped to false and are listed in the order given, not sorted: "database" stays ahead of
  // "auditor".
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
  // ElementsAre compares in order, so the table must hold exactly these three names and iterate
  // over them in this sequence.
  EXPECT_THAT(names, ::testing::ElementsAre("prepare_host_transition", "query_host_transition",
                                            "restore_host_transition"));
}

TEST(PowerEventsControllerTest, StartsAndStops) {
  power_events_controller::PowerEventsController controller;
  EXPECT_EQ(controller.Name(), "agent-core:power-events");
  // Bus, settings and RPC manager are all null, so Start may not depend on any of them.
  EXPECT_TRUE(
      controller.Start(base::Context::Background(), controller.Name(), nullptr, nullptr, nullptr));
  EXPECT_TRUE(controller.Stop());
}

}  // namespace
}  // namespace belmoric::builtin
