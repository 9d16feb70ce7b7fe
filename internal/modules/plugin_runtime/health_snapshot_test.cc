/*
 * Checks the snapshot's exact JSON, the order in which metadata is shed, the fallback to an empty
 * list and the capability limits. The shedding test pads each case with plain entries until a
 * chosen number of metadata entries has to go, then compares the result with the same list
 * stripped by hand.
 */
#include "internal/modules/plugin_runtime/health_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace belmoric::plugin_runtime {
namespace {

// A fixed time keeps the encoded length the same from call to call, which the size-based tests
// depend on.
constexpr std::int64_t kObservedAt = 1700000000;

// True when `plugins` fit the budget as they are.
bool Fits(const std::vector<RuntimePluginHealth>& plugins) {
  auto bounded = marshalBoundedHealthSnapshot(1, kObservedAt, plugins);
  return bounded && bounded->stripped == 0 && !bounded->fail_closed;
}

// The single capability repeats the first letter of the name, so its length sets how many bytes
// shedding this entry saves.
RuntimePluginHealth WithMetadata(const std::string& name, const std::string& start_mode,
                                 std::size_t capability_bytes) {
  return {.name = name,
          .version = "1",
          .state = "installed",
          .start_mode = start_mode,
          .provides = {std::string(capability_bytes, name[0])}};
}

TEST(HealthSnapshotRecordTest, EntriesCarryOptionalKeysOnlyWhenSet) {
  EXPECT_EQ(marshalBoundedHealthSnapshot(1, kObservedAt, {})->json,
            R"({"generation":1,"observed_at_unix":1700000000,"plugins":[]})");
  const std::vector<RuntimePluginHealth> plugins = {
      {.name = "a", .version = "1", .state = "impaired"},
      {.name = "b",
       .version = "2",
       .state = "draining",
       .rpc_healthy = true,
       .start_mode = "on-demand",
       .provides = {"kv", "storage"},
       .pending_deferred = PendingUpgradeStatus{.plugin = "b", .target_version = "3"},
       .oversized_message = true},
  };
  // The largest unsigned 64-bit generation and a negative time show that both numbers are written
  // in full and with the right sign.
  auto bounded = marshalBoundedHealthSnapshot(18446744073709551615u, -1, plugins);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->json,
            R"({"generation":18446744073709551615,"observed_at_unix":-1,"plugins":[)"
            R"({"name":"a","version":"1","state":"impaired","rpc_healthy":false},)"
            R"({"name":"b","version":"2","state":"draining","rpc_healthy":true,)"
            R"("start_mode":"on-demand","provides":["kv","storage"],"pending_deferred":)"
            R"({"plugin":"b","target_version":"3","reason":"","deferral_id":"",)"
            R"("blocking_plugin":""},"oversized_message":true}]})");
  EXPECT_EQ(bounded->stripped, 0u);
}

// Fillers without metadata bring the snapshot to the size at which exactly `strip` metadata
// entries must go, in the order given.
TEST(HealthSnapshotRecordTest, ShedsAutostartMetadataFirstLargestFirstThenLaterEntriesFirst) {
  const struct {
    std::string label;
    std::vector<RuntimePluginHealth> entries;
    // Names in the order their metadata is shed.
    std::vector<std::string> order;
  } cases[] = {
      {"autostart before on-demand, larger first",
       {WithMetadata("a", "autostart", 300), WithMetadata("b", "autostart", 150),
        WithMetadata("c", "on-demand", 400)},
       {"a", "b", "c"}},
      {"equal sizes: the later entry first",
       {WithMetadata("d", "autostart", 150), WithMetadata("e", "autostart", 150)},
       {"e", "d"}},
  };
  for (const auto& c : cases) {
    for (std::size_t strip = 1; strip <= c.order.size(); ++strip) {
      SCOPED_TRACE(c.label + ", shedding " + std::to_string(strip));
      // Works on its own copy of the list. A filler is not found in the order, so its position
      // equals the order's length, which is never below the count, and it stays as it is.
      auto stripped_of = [&](std::vector<RuntimePluginHealth> plugins, std::size_t count) {
        for (auto& plugin : plugins) {
          auto position = std::find(c.order.begin(), c.order.end(), plugin.name);
          if (position - c.order.begin() < static_cast<std::ptrdiff_t>(count)) {
            plugin.start_mode.clear();
            plugin.provides.clear();
          }
        }
        return plugins;
      };
      std::vector<RuntimePluginHealth> plugins = c.entries;
      // The largest list of fillers with which the snapshot fits once `strip` entries are shed.
      for (int n = 0;; ++n) {
        auto more = plugins;
        // Fillers go in front, which shifts the index of the entries under test but keeps their
        // relative order. Numbering from 1000 keeps the filler names equally long.
        more.insert(more.begin(),
                    {.name = "f" + std::to_string(1000 + n), .version = "1", .state = "installed"});
        if (!Fits(stripped_of(more, strip))) break;
        plugins = std::move(more);
      }
      auto bounded = marshalBoundedHealthSnapshot(1, kObservedAt, plugins);
      ASSERT_TRUE(bounded);
      EXPECT_EQ(bounded->stripped, strip);
      EXPECT_FALSE(bounded->fail_closed);
      EXPECT_LE(bounded->json.size(), kHealthSnapshotBudgetBytes);
      // This list already fits, so it is encoded without shedding. Equal JSON proves that the
      // right entries lost their metadata, not just the right number of them.
      auto want = marshalBoundedHealthSnapshot(1, kObservedAt, stripped_of(plugins, strip));
      EXPECT_EQ(bounded->json, want->json);
    }
  }
}

TEST(HealthSnapshotRecordTest, FailsClosedWhenPluginsDoNotFitWithoutMetadata) {
  std::vector<RuntimePluginHealth> plugins = {WithMetadata("a", "autostart", 10),
                                              WithMetadata("b", "on-demand", 10)};
  // At 68 to 70 bytes each with the comma, the fillers alone come to more than 10,000 bytes, well
  // over the budget of 7168.
  for (int n = 0; n < 150; ++n)
    plugins.push_back({.name = "f" + std::to_string(n), .version = "1", .state = "installed"});
  auto bounded = marshalBoundedHealthSnapshot(7, kObservedAt, plugins);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->json, R"({"generation":7,"observed_at_unix":1700000000,"plugins":[]})");
  // Only the two entries with metadata count as stripped, though all 152 plugins are gone from the
  // list.
  EXPECT_EQ(bounded->stripped, 2u);
  EXPECT_TRUE(bounded->fail_closed);
}

TEST(HealthSnapshotRecordTest, CapabilityBounds) {
  const struct {
    std::vector<std::string> provides;
    bool within;
  } cases[] = {
      {{}, true},
      {std::vector<std::string>(8, "x"), true},
      {std::vector<std::string>(9, "x"), false},
      {{std::string(64, 'x')}, true},
      {{"a", std::string(65, 'x')}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capabilityMetadataWithinHealthBounds(c.provides), c.within) << c.provides.size();
}

}  // namespace
}  // namespace belmoric::plugin_runtime
