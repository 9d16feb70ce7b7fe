/*
 * The tests call an InstanceTable directly, one call after another, in the orders in which a
 * launch, an exit and a stop can meet. Instances enter through registerPluginInstance or
 * retainUnterminated and leave through a hand-off, a stop or a release. Each step checks what the
 * table returns and what it still lists. Calls that return an optional refusal or error succeed
 * when it is empty, hence the many ASSERT_FALSE on success.
 */
#include "internal/modules/plugin_runtime/instance_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace belmoric::plugin_runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The identity is the name, a dot and the part, so ("a", "one") gives "a.one". Two calls with the
// same arguments give distinct objects that share one identity, which the collision and successor
// tests build on.
std::shared_ptr<PluginInstance> NewInstance(const std::string& name, const std::string& part) {
  return std::make_shared<PluginInstance>(name, name + "." + part, "1.0",
                                          RestartPolicy{"always", 10});
}

TEST(InstanceTableTest,
     AnExitCountsAsARegisteredPluginsExactlyWhenTheRegistrationWasRecordedFirst) {
  InstanceTable table;
  auto recorded = NewInstance("a", "first");
  ASSERT_FALSE(table.registerPluginInstance(recorded));
  ASSERT_FALSE(table.recordRegistration(*recorded));
  const auto after = table.handOffExit(recorded);
  EXPECT_TRUE(after.unplanned);
  EXPECT_TRUE(after.registered);
  EXPECT_FALSE(after.shutting_down);
  EXPECT_FALSE(table.find(recorded->InstanceID)) << "taken out before its exit is announced";

  auto exited = NewInstance("a", "second");
  // The second instance leaves the table before its registration is recorded, so the late
  // recording must fail and the exit must not count as a registered plugin's.
  ASSERT_FALSE(table.registerPluginInstance(exited));
  const auto before = table.handOffExit(exited);
  EXPECT_TRUE(before.unplanned);
  EXPECT_FALSE(before.registered);
  auto late = table.recordRegistration(*exited);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Message(), "plugin ended before its registration was recorded");
  EXPECT_THAT(table.pluginStartOrder(), ElementsAre("a")) << "once per name";
}

TEST(InstanceTableTest, APlannedStopTakesTheInstanceAndLeavesItsExitToTheStop) {
  InstanceTable table;
  auto inst = NewInstance("a", "one");
  ASSERT_FALSE(table.registerPluginInstance(inst));
  EXPECT_FALSE(table.takeForStop("a.other"));
  ASSERT_EQ(table.takeForStop(inst->InstanceID), inst);
  EXPECT_TRUE(inst->plannedStop());
  EXPECT_TRUE(inst->draining());
  // The stop has already taken the instance out, so the exit watcher must not treat this exit as
  // unplanned.
  EXPECT_FALSE(table.handOffExit(inst).unplanned);
  auto refused = table.recordRegistration(*inst);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Message(), "plugin was stopped before its registration was recorded");
  EXPECT_TRUE(table.pluginStartOrder().empty());
}

TEST(InstanceTableTest, NothingEntersOnceTheStopHasBegunAndAnIdentityIsTakenOnce) {
  InstanceTable table;
  auto first = NewInstance("a", "same");
  ASSERT_FALSE(table.registerPluginInstance(first));
  EXPECT_EQ(table.registerPluginInstance(NewInstance("a", "same")),
            InstanceTable::Refusal::kCollision);
  ASSERT_FALSE(table.recordRegistration(*first));
  EXPECT_THAT(table.beginStopping(), ElementsAre("a"));
  EXPECT_EQ(table.registerPluginInstance(NewInstance("b", "late")),
            InstanceTable::Refusal::kStopping);
  // An instance entered before the stop began stays listed, and its hand-off still removes it
  // while reporting the stop.
  EXPECT_TRUE(table.handOffExit(first).shutting_down);
  EXPECT_THAT(table.runningInstanceIDs(), IsEmpty());
}

TEST(InstanceTableTest, AReleaseLeavesAnInstanceThatTookTheIdentityMeanwhileListed) {
  InstanceTable table;
  auto old = NewInstance("a", "same");
  ASSERT_FALSE(table.registerPluginInstance(old));
  EXPECT_FALSE(table.takeOutOfTable(old));
  auto successor = NewInstance("a", "same");
  ASSERT_FALSE(table.registerPluginInstance(successor));
  // The identity now belongs to the successor, so the call reports that and must not remove by
  // identity alone.
  EXPECT_TRUE(table.takeOutOfTable(old));
  EXPECT_EQ(table.find(successor->InstanceID), successor);
  EXPECT_FALSE(table.isListed(*old));
  EXPECT_FALSE(table.releaseRetained(old));
  EXPECT_EQ(table.find(successor->InstanceID), successor);
}

TEST(InstanceTableTest, AStoppedInstanceIsRetainedOnlyWhileItsProcessLivesAndItsIdentityIsFree) {
  InstanceTable table;
  auto survivor = NewInstance("a", "one");
  // The instance was never registered here: retaining puts it into the table directly.
  EXPECT_TRUE(table.retainUnterminated(survivor));
  EXPECT_FALSE(table.retainUnterminated(survivor)) << "listed already";
  EXPECT_TRUE(table.releaseRetained(survivor));
  auto exited = NewInstance("a", "two");
  exited->markProcessExited();
  EXPECT_FALSE(table.retainUnterminated(exited));
  EXPECT_THAT(table.runningInstanceIDs(), IsEmpty());
}

TEST(InstanceTableTest, LookupsFindTheFirstInstanceOfANameAndOnlyRoutableOnesRoute) {
  InstanceTable table;
  // Entered as "a.b" before "a.a", so a lookup that followed the order of insertion would return
  // the wrong instance.
  auto second = NewInstance("a", "b");
  auto first = NewInstance("a", "a");
  auto other = NewInstance("c", "a");
  for (const auto& inst : {second, first, other})
    ASSERT_FALSE(table.registerPluginInstance(inst));
  EXPECT_EQ(table.isPluginRunning("a"), first);
  EXPECT_FALSE(table.isPluginRunning("b"));
  EXPECT_FALSE(table.hasRoutableInstance("a")) << "no stream yet";
  second->beginStreamSupervision();
  EXPECT_TRUE(table.hasRoutableInstance("a"));
  second->markDraining();
  EXPECT_FALSE(table.hasRoutableInstance("a"));
  EXPECT_EQ(table.instancesOf({"c"}), std::vector{other});
  // A planned stop begun on the instance itself does not take it out of the table. It is missing
  // from idsWithoutPlannedStop, yet takeNamedForStop still takes it, which makes two.
  first->beginPlannedStop();
  EXPECT_THAT(table.idsWithoutPlannedStop(), ElementsAre("a.b", "c.a"));
  EXPECT_EQ(table.takeNamedForStop({"a"}).size(), 2u);
  EXPECT_THAT(table.runningInstanceIDs(), ElementsAre("c.a"));
}

}  // namespace
}  // namespace belmoric::plugin_runtime
