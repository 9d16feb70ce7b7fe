// An ordered start whose required plugin cannot be launched at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/core/exchanges.h"
#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::RegisterLine;

class OrderedStartCasesTest : public testing::RuntimeTest {};

TEST_F(OrderedStartCasesTest, AFailedLaunchEndsTheSequenceBeforeThePluginThatRequiresIt) {
  for (const char* name : {"a", "b", "c"})
    store_.Install(name, "1.0.0", RegisterLine(name) + "\nexec cat");
  std::ofstream(scratch_.path() / "c/1.0.0/manifest.yaml", std::ios::app) << "requires:\n  - b\n";
  std::filesystem::remove(scratch_.path() / "b/1.0.0/run.sh");
  StartRuntime();
  auto a = Internals().StartPlugin("a");
  ASSERT_TRUE(a);

  auto reply = bus_->Request(std::string(core::kPluginControlExchange), "start_all_ordered",
                             "plugin_manager", {}, R"({"ordered_names":["a","b","c"]})", 300s);
  ASSERT_TRUE(reply.ok()) << reply.error->Message();
  // The ordered start asks for the fallback, which b does not have: the failure stays b's own.
  EXPECT_EQ(reply.payload, R"({"started":["a"],"failed":{"b":"plugin executable not found"}})");
  EXPECT_EQ(logs_.Records("no fallback version available").size(), 1u);
  EXPECT_THAT(Internals().table().runningInstanceIDs(), ::testing::ElementsAre(*a));
  EXPECT_FALSE(logs_.Has("autostart: waiting for plugin ready (has dependents)"));
}

}  // namespace
}  // namespace belmoric::plugin_runtime
