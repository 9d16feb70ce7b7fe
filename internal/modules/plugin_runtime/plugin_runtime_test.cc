/*
 * Checks how the runtime module starts at its two edges: with no agent configuration Start fails
 * and leaves nothing answering on the control exchange, and with a default fake configuration it
 * succeeds on fallback settings. Both tests drive a real runtime over a test bus. The second reads
 * the settings through the testing access class, as the module's public interface does not show
 * them.
 */
#include "internal/modules/plugin_runtime/plugin_runtime.h"

#include <gtest/gtest.h>

#include "internal/core/exchanges.h"
#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"
#include "internal/modules/plugin_runtime/testing/runtime_internals.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;

TEST(PluginRuntimeStartTest, RequiresTheAgentSettings) {
  auto bus = module::testing::NewTestBus();
  auto runtime = NewPluginRuntimeModule();
  EXPECT_EQ(runtime->Name(), "agent-core:plugin-runtime");
  auto started =
      runtime->Start(base::Context::Background(), runtime->Name(), bus, nullptr, nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "plugin runtime module requires AgentConfig");
  // Asks over the bus rather than looking at the error alone: a handler registered before Start
  // failed would still answer here.
  auto asked = bus->Request(std::string(core::kPluginControlExchange), "are_plugins_stopped",
                            "core", {}, "", 1s);
  EXPECT_FALSE(asked.ok()) << "nothing may be served without the settings";
}

TEST(PluginRuntimeStartTest, WithoutTheConfigurationServiceEverySettingTakesItsFallback) {
  auto bus = module::testing::NewTestBus();
  auto runtime = NewPluginRuntimeModule();
  ASSERT_TRUE(runtime->Start(base::Context::Background(), runtime->Name(), bus,
                             std::make_shared<module::testing::FakeAgentConfig>(), nullptr));
  const RuntimeSettings& settings = testing::RuntimeInternals(*runtime).settings();
  EXPECT_EQ(settings.pluginDirectoryPath(), "");
  EXPECT_EQ(settings.heartbeatIntervalSecs(), 30);
  EXPECT_EQ(settings.defaultRestartPolicy(), "always");
  EXPECT_EQ(settings.defaultRestartDelaySecs(), 10);
  EXPECT_EQ(settings.currentPluginStartTimeout(), 30s);
  EXPECT_TRUE(runtime->Stop());
}

}  // namespace
}  // namespace belmoric::plugin_runtime
