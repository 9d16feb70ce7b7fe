/*
 * Checks the start order together with the exact text of the skip reasons. The table of cases runs
 * through computePluginStartOrder and compares order and reasons in full, so an unexpected skip
 * fails a case just as a missing one does. Separate tests cover what the table does not: the log
 * record for a cycle, the failure on a second cycle, and direct calls of findCycle and
 * firstGraphError.
 */
#include "internal/modules/plugin_manager/start_order.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"

namespace belmoric::plugin_manager {
namespace {

// One row of the table. In plugins, each name is followed by two lists, the capabilities provided
// and then those required.
struct OrderCase {
  // Also becomes the suffix of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  std::string name;
  CapabilityTable plugins;
  std::vector<std::string> order;
  // Plugin name to the whole error message.
  std::map<std::string, std::string> skipped;
};

class StartOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(StartOrderTest, OrdersAndSkips) {
  // Only satisfies the logger here; the records are inspected in ErrorNamesTheCyclePath.
  auto records = std::make_shared<logging::testing::RecordingHandler>();
  auto computed = computePluginStartOrder(GetParam().plugins, logging::Logger(records));
  ASSERT_TRUE(computed) << computed.error().Message();
  EXPECT_EQ(computed->order, GetParam().order);
  // The errors are reduced to their messages so that the two maps can be compared directly.
  std::map<std::string, std::string> skipped;
  for (const auto& [name, error] : computed->skipped)
    skipped.emplace(name, error.Message());
  EXPECT_EQ(skipped, GetParam().skipped);
}

// The search starts at "a", goes to "b" and "c", and finds "a" again. The path is written
// backwards from there, and all three members get the same text.
const std::string kCycle = "circular dependency: [a c b a]";

// The cases differ in small points. With "z" started, "a" and "b" become ready together and "a"
// goes first. "auditor" sorts before "database" but follows it when isolated. A plugin that needs
// two capabilities of one provider waits for a count of two, which that provider lowers twice.
// When "base" is dropped, "middle" and then "top" lose their providers, while "free" still starts.
// In the cycle case "d" is no member but needs "a", so its reason names the provider instead of
// the cycle.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartOrderTest,
    ::testing::Values(
        OrderCase{
            "unrelated_by_name",
            {{"monitoring", {{"m"}, {}}}, {"database", {{"db"}, {}}}, {"auditor", {{"au"}, {}}}},
            {"auditor", "database", "monitoring"},
            {}},
        OrderCase{"dependents_first_isolated_last",
                  {{"api-gateway", {{"api"}, {"db"}}},
                   {"database", {{"db"}, {}}},
                   {"auditor", {{"au"}, {}}},
                   {"monitoring", {{"m"}, {}}}},
                  {"database", "api-gateway", "auditor", "monitoring"},
                  {}},
        OrderCase{"smallest_ready_name_first",
                  {{"b", {{"cb"}, {"cz"}}}, {"a", {{"ca"}, {"cz"}}}, {"z", {{"cz"}, {}}}},
                  {"z", "a", "b"},
                  {}},
        OrderCase{"provider_before_consumer_against_name_order",
                  {{"a", {{"ca"}, {"cb"}}}, {"b", {{"cb"}, {"cc"}}}, {"c", {{"cc"}, {}}}},
                  {"c", "b", "a"},
                  {}},
        OrderCase{
            "conflict_skips_both_providers_and_the_consumer",
            {{"p1", {{"shared"}, {}}}, {"p2", {{"shared"}, {}}}, {"user", {{"u"}, {"shared"}}}},
            {},
            {{"p1", "capability conflict: 'shared' provided by multiple plugins: [p1 p2]"},
             {"p2", "capability conflict: 'shared' provided by multiple plugins: [p1 p2]"},
             {"user", "requires capability 'shared' but no plugin provides it"}}},
        OrderCase{
            "provider_skipped_for_another_conflict",
            {{"p1", {{"x", "y"}, {}}}, {"p2", {{"x"}, {}}}, {"user", {{"u"}, {"y"}}}},
            {},
            {{"p1", "capability conflict: 'x' provided by multiple plugins: [p1 p2]"},
             {"p2", "capability conflict: 'x' provided by multiple plugins: [p1 p2]"},
             {"user", "requires capability 'y' (provided by 'p1') but 'p1' not in plugin list"}}},
        OrderCase{
            "dependents_of_a_skipped_plugin_to_a_fixed_point",
            {{"base", {{"b"}, {"missing"}}},
             {"middle", {{"m"}, {"b"}}},
             {"top", {{"t"}, {"m"}}},
             {"free", {{"f"}, {}}}},
            {"free"},
            {{"base", "requires capability 'missing' but no plugin provides it"},
             {"middle",
              "requires capability 'b' (provided by 'base') but 'base' not in plugin list"},
             {"top",
              "requires capability 'm' (provided by 'middle') but 'middle' not in plugin list"}}},
        OrderCase{"cycle_members_and_their_dependents_skipped",
                  {{"a", {{"ca"}, {"cb"}}},
                   {"b", {{"cb"}, {"cc"}}},
                   {"c", {{"cc"}, {"ca"}}},
                   {"d", {{"cd"}, {"ca"}}},
                   {"e", {{"ce"}, {}}},
                   {"f", {{"cf"}, {"ce"}}}},
                  {"e", "f"},
                  {{"a", kCycle},
                   {"b", kCycle},
                   {"c", kCycle},
                   {"d", "requires capability 'ca' (provided by 'a') but 'a' not in plugin list"}}},
        OrderCase{"self_requirement_is_a_cycle",
                  {{"a", {{"ca"}, {"ca"}}}, {"b", {{"cb"}, {}}}},
                  {"b"},
                  {{"a", "circular dependency: [a a]"}}},
        OrderCase{"provider_needed_twice_counts_twice",
                  {{"a", {{"x", "y"}, {}}}, {"b", {{"cb"}, {"x", "y"}}}},
                  {"a", "b"},
                  {}},
        OrderCase{"all_skipped_gives_an_empty_order",
                  {{"a", {{"ca"}, {"nothing"}}}},
                  {},
                  {{"a", "requires capability 'nothing' but no plugin provides it"}}}),
    [](const auto& info) { return info.param.name; });

TEST(StartOrderCycleTest, ErrorNamesTheCyclePath) {
  auto records = std::make_shared<logging::testing::RecordingHandler>();
  CapabilityTable plugins{
      {"a", {{"ca"}, {"cb"}}}, {"b", {{"cb"}, {"cc"}}}, {"c", {{"cc"}, {"ca"}}}};
  // A single cycle is no failure: all three plugins are skipped and the call succeeds with an
  // empty order.
  ASSERT_TRUE(computePluginStartOrder(plugins, logging::Logger(records)));
  auto found = records->RecordsOf("circular dependency detected");
  // The cycle is logged once, not once for each member.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, logging::kLevelError);
  EXPECT_EQ(logging::testing::AttrText(found[0], "cycle"), "[a c b a]");
}

// The search starts at "a", so the cycle of "a" and "b" is removed. "x" and "y" still find each
// other in the rebuilt graph, the second sort fails, and no partial order is returned.
TEST(StartOrderCycleTest, SecondCycleFailsTheComputation) {
  auto records = std::make_shared<logging::testing::RecordingHandler>();
  CapabilityTable plugins{{"a", {{"ca"}, {"cb"}}},
                          {"b", {{"cb"}, {"ca"}}},
                          {"x", {{"cx"}, {"cy"}}},
                          {"y", {{"cy"}, {"cx"}}}};
  auto computed = computePluginStartOrder(plugins, logging::Logger(records));
  ASSERT_FALSE(computed);
  EXPECT_EQ(computed.error().Message(),
            "dependency resolution failed after removing cycle: circular dependency detected");
}

// Passes graphs directly, without capabilities, to fix the direction of the path: "a" depends on
// "b", yet "c" follows "a" in the result.
TEST(FindCycleTest, WalksBackAlongThePath) {
  EXPECT_EQ(findCycle({{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}}),
            (std::vector<std::string>{"a", "c", "b", "a"}));
  // The shortest closed path, where walking back adds nothing between the two ends.
  EXPECT_EQ(findCycle({{"a", {"a"}}}), (std::vector<std::string>{"a", "a"}));
  // The search ends at "b", which has no dependencies, and leaves the result empty.
  EXPECT_TRUE(findCycle({{"a", {"b"}}, {"b", {}}}).empty());
}

TEST(FirstGraphErrorTest, NamesTheSmallestPlugin) {
  EXPECT_FALSE(firstGraphError({}));
  // "Alpha" is given second but has the smaller key, so its error is the one reported.
  auto error = firstGraphError({{"zeta", base::Error("late")}, {"Alpha", base::Error("early")}});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message(), "running plugin dependency graph for Alpha: early");
}

}  // namespace
}  // namespace belmoric::plugin_manager
