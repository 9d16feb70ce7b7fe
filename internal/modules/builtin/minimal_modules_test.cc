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
#include "internal/modules/scheduler/scheduler_module.h"

namespace belmoric::builtin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::shared_ptr<const core::AgentConfigInterface> Settings(std::vector<std::string> plugins) {
  auto settings = std::make_shared<module::testing::FakeAgentConfig>();
  settings->plugins = std::move(plugins);
  return settings;
}

// Modules whose start is one subscription: what they take in and what they refuse.
struct ListenerCase {
  std::string name;
  std::function<module::ModulePtr()> make;
  std::string exchange;
  std::string taken_topic;
  std::string ignored_topic;
  std::string record;
  std::string subscribe_error;
};

std::vector<ListenerCase> ListenerCases() {
  const std::string database_error = "failed to subscribe to database ready event: ";
  return {
      {"agent-core:scheduler", [] { return std::make_shared<scheduler::SchedulerModule>(); },
       std::string(core::kPluginEventExchange), "ready.database.Ab12Cd34", "autostart.begin",
       "event received", database_error},
  };
}

TEST(ListenerModulesTest, TakeInTheirTopicsUntilStopped) {
  for (const ListenerCase& c : ListenerCases()) {
    SCOPED_TRACE(c.name);
    module::testing::LogCapture logs;
    auto bus = module::testing::NewTestBus();
    module::ModulePtr module = c.make();
    EXPECT_EQ(module->Name(), c.name);
    ASSERT_TRUE(
        module->Start(base::Context::Background(), c.name, bus, Settings({"database"}), nullptr));

    if (!c.ignored_topic.empty()) {
      ASSERT_TRUE(bus->Publish(c.exchange, c.ignored_topic, "tester", {}, ""));
    }
    ASSERT_TRUE(bus->Publish(c.exchange, c.taken_topic, "tester", {}, ""));
    ASSERT_TRUE(logs.WaitFor(c.record));
    auto taken = logs.Records(c.record);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(module::testing::LogCapture::Attr(taken[0], "topic"), c.taken_topic);
    EXPECT_EQ(module::testing::LogCapture::Attr(taken[0], "component"), c.name);

    EXPECT_TRUE(module->Stop());
    EXPECT_TRUE(module->Stop());
    EXPECT_EQ(logs.Records("stopped").size(), 1u);
  }
}

TEST(ListenerModulesTest, ReportTheirSubscriptionFailure) {
  for (const ListenerCase& c : ListenerCases()) {
    SCOPED_TRACE(c.name);
    auto bus = module::testing::NewTestBus();
    // Serving the exchange first makes it request/reply, so subscribing to it fails.
    ASSERT_TRUE(bus->Serve(c.exchange, [](auto&&...) { return core::RpcReply{}; }));
    module::ModulePtr module = c.make();
    auto started =
        module->Start(base::Context::Background(), c.name, bus, Settings({"database"}), nullptr);
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().Message(),
                StartsWith(c.subscribe_error + "operation requires pattern 'pubsub'"));
    EXPECT_TRUE(module->Stop());
  }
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
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.metadata.at("__rpc_error"), "not implemented");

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
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error->Message(), "not implemented");
  }
  EXPECT_THAT(names, ::testing::ElementsAre("prepare_host_transition", "query_host_transition",
                                            "restore_host_transition"));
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
