/*
 * Tests how the list form of "start_all_ordered" chooses and starts plugins, and how
 * filterPluginList combines its two lists. The first test sends requests over the bus to a running
 * runtime and checks the reply, the running instances and the log after each one; its requests
 * build on each other, so their order matters. The second calls the filter directly on a module
 * that was given four configured names and no RPC handler.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/exchanges.h"
#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RegisterLine;

class ControlTest : public testing::RuntimeTest {
 protected:
  core::RpcReply Ask(const std::string& method, const std::string& payload = "") {
    return bus_->Request(std::string(core::kPluginControlExchange), method, "plugin_manager", {},
                         payload, 30s);
  }
  // Cuts each instance ID at its first dot to get the plugin name, which works as long as the
  // names used here contain no dot.
  std::vector<std::string> RunningNames() {
    std::vector<std::string> names;
    for (const std::string& id : runtime_->runningInstanceIDs())
      names.push_back(id.substr(0, id.find('.')));
    return names;
  }
};

TEST_F(ControlTest, ListFormStartsTheConfiguredPluginsThatAreNotRunning) {
  // All three are configured but beta is not installed, so its start has to fail; gamma is
  // installed and is kept out by the request alone.
  settings_.plugins = {"alpha", "beta", "gamma"};
  for (const char* name : {"alpha", "gamma"})
    store_.Install(name, "1.0.0", RegisterLine(name) + "\nexec cat");
  StartRuntime();

  auto reply = Ask("start_all_ordered", R"({"except":["gamma"]})");
  ASSERT_TRUE(reply.ok()) << reply.error->Message();
  EXPECT_EQ(reply.payload, "started");
  EXPECT_THAT(RunningNames(), ElementsAre("alpha"));
  auto failed = logs_.Records("failed to start plugin");
  ASSERT_EQ(failed.size(), 1u) << "a failure is logged and the list goes on";
  EXPECT_EQ(module::testing::LogCapture::Attr(failed[0], "plugin"), "beta");
  auto started = logs_.Records("plugins started");
  ASSERT_EQ(started.size(), 1u);
  // The count is that of the list after filtering, alpha and beta, and so includes the plugin that
  // failed to start.
  EXPECT_EQ(module::testing::LogCapture::Attr(started[0], "count"), "2");

  // Once a plugin has registered, the start order is the list: gamma is not on it.
  ASSERT_TRUE(Ask("start_all_ordered", R"({"only":["gamma"]})").ok());
  EXPECT_TRUE(logs_.Has("no plugins to start"));
  EXPECT_THAT(RunningNames(), ElementsAre("alpha"));

  // A payload that does not parse is no failure to the sender: the start runs with empty filters,
  // finds alpha running and leaves it alone.
  ASSERT_TRUE(Ask("start_all_ordered", "not json").ok());
  EXPECT_TRUE(logs_.Has("plugin start request used default filters"));
  EXPECT_TRUE(logs_.Has("plugin already running, skipping"));
  EXPECT_THAT(RunningNames(), ElementsAre("alpha"));
  ASSERT_TRUE(runtime_->Stop());
}

TEST(PluginListFilterTest, OnlyKeepsTheBaseOrderAndExceptRemoves) {
  auto bus = module::testing::NewTestBus();
  auto settings = std::make_shared<module::testing::FakeAgentConfig>();
  settings->plugins = {"database", "api-gateway", "auditor", "monitoring"};
  auto runtime = NewPluginRuntimeModule();
  ASSERT_TRUE(runtime->Start(base::Context::Background(), runtime->Name(), bus, settings, nullptr));
  // An empty `only` keeps the whole list. The name zeta is not configured and is ignored, and in
  // the last case database is in both lists, where `except` wins and leaves auditor.
  const struct {
    std::vector<std::string> only, except, want;
  } cases[] = {
      {{}, {}, {"database", "api-gateway", "auditor", "monitoring"}},
      {{"monitoring", "database", "zeta"}, {}, {"database", "monitoring"}},
      {{}, {"auditor"}, {"database", "api-gateway", "monitoring"}},
      {{"auditor", "database"}, {"database"}, {"auditor"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runtime->filterPluginList(c.only, c.except), c.want);
}

}  // namespace
}  // namespace belmoric::plugin_runtime
