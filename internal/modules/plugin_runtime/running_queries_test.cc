/*
 * Drives the plugin runtime's control requests for running plugins, workload state and pending
 * upgrades, and compares each reply as exact text. The fixture tests install plugins in the store,
 * start the runtime and then mix requests over the bus with direct calls through Internals(), so
 * that what a request stored or removed is also checked in the runtime's own state. The last test
 * needs no runtime: it feeds the JSON writers directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/exchanges.h"
#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using testing::RegisterLine;

class RunningQueriesTest : public testing::RuntimeTest {
 protected:
  // Leaving out the payload sends an empty one, which is how the tests reach the "requires a
  // plugin name payload" errors.
  core::RpcReply Ask(const std::string& method, const std::string& payload = "") {
    return bus_->Request(std::string(core::kPluginControlExchange), method, "plugin_manager", {},
                         payload, 30s);
  }
  // Folds success and failure into one string, so a single comparison checks both the outcome and
  // the wording. A failed reply has to carry `__rpc_error`; there is no fallback text.
  static std::string Text(const core::RpcReply& reply) {
    return reply.ok() ? reply.payload : "error: " + reply.metadata.at("__rpc_error");
  }
};

TEST_F(RunningQueriesTest, RunningPluginsAreListedInByteOrderOfNameAndVersion) {
  // Byte order puts "1.10" before "1.2", because '1' is less than '2' at the third character; a
  // numeric comparison of versions would turn them round.
  for (const char* version : {"1.10", "1.2"})
    store_.Install("a", version, RegisterLine("a") + "\nexec cat");
  store_.Install("b", "1.0", RegisterLine("b") + "\nexec cat");
  StartRuntime();
  // Installed plugins that have not been started are not listed, and the empty list is `[]`.
  EXPECT_EQ(Text(Ask("get_running_plugins")), "[]");
  // Started in exactly the reverse of the expected order, so a reply in start order would fail.
  ASSERT_TRUE(Internals().StartVersion("b", "1.0", false, {}));
  ASSERT_TRUE(Internals().StartVersion("a", "1.2", false, {}));
  ASSERT_TRUE(Internals().StartVersion("a", "1.10", false, {}));
  EXPECT_EQ(Text(Ask("get_running_plugins")),
            R"([{"name":"a","version":"1.10"},{"name":"a","version":"1.2"},)"
            R"({"name":"b","version":"1.0"}])");
}

TEST_F(RunningQueriesTest, WorkloadOfAPluginWithoutReportIsIdle) {
  store_.Install("b", "1.0", RegisterLine("b") + "\nexec cat");
  StartRuntime();
  EXPECT_EQ(Text(Ask("get_workload_state")),
            "error: get_workload_state requires a plugin name payload");
  // Asked before the plugin starts and again after: both give the same idle answer, not an error.
  EXPECT_EQ(Text(Ask("get_workload_state", "b")), R"({"busy":false})");
  ASSERT_TRUE(Internals().StartPlugin("b"));
  EXPECT_EQ(Text(Ask("get_workload_state", "b")), R"({"busy":false})");
}

TEST_F(RunningQueriesTest, PendingUpgradesAreReplacedWholeAndOnlyClearedOnRequest) {
  store_.Install("b", "1.0", RegisterLine("b") + "\nexec cat");
  StartRuntime();
  // 9223372036854775808 is INT64_MAX + 1, the first value past the upper end of the range.
  const struct {
    std::string payload, want;
  } refused[] = {
      {"", "error: invalid pending upgrade payload: unexpected end of JSON input"},
      {R"({"target_version":"2"})", "error: pending upgrade record requires a plugin name"},
      // An int64 field takes integer literals only, and names the number it refuses.
      {R"({"plugin":"b","deadline_unix":1.5})",
       "error: invalid pending upgrade payload: json: cannot unmarshal number 1.5 into Go struct "
       "field pendingUpgradeStatus.deadline_unix of type int64"},
      {R"({"plugin":"b","deadline_unix":1e3})",
       "error: invalid pending upgrade payload: json: cannot unmarshal number 1e3 into Go struct "
       "field pendingUpgradeStatus.deadline_unix of type int64"},
      {R"({"plugin":"b","deadline_unix":9223372036854775808})",
       "error: invalid pending upgrade payload: json: cannot unmarshal number 9223372036854775808 "
       "into Go struct field pendingUpgradeStatus.deadline_unix of type int64"},
      {R"({"plugin":"b","deadline_unix":"5"})",
       "error: invalid pending upgrade payload: json: cannot unmarshal string into Go struct "
       "field pendingUpgradeStatus.deadline_unix of type int64"},
      {R"({"plugin":7})",
       "error: invalid pending upgrade payload: json: cannot unmarshal number into Go struct "
       "field pendingUpgradeStatus.plugin of type string"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(Text(Ask("set_pending_upgrade", c.payload)), c.want) << c.payload;
  // Four of the refused payloads name "b" correctly and fail only on the deadline, so this shows
  // that a refusal stores nothing, not even a partial record.
  EXPECT_FALSE(Internals().pending().pendingUpgradeFor("b"));

  // The unknown member `extra` is ignored, and the JSON member `class` ends up in
  // `workload_class`.
  EXPECT_EQ(Text(Ask("set_pending_upgrade",
                     R"({"plugin":"b","target_version":"2","reason":"upgrade","class":"job",)"
                     R"("deadline_unix":1700000000,"extra":true})")),
            "ok");
  EXPECT_EQ(Internals().pending().pendingUpgradeFor("b")->workload_class, "job");
  // Deadlines beyond 2^53 and at the ends of the range stay exact.
  for (std::int64_t deadline : {std::int64_t{9007199254740993}, INT64_MAX, INT64_MIN}) {
    EXPECT_EQ(Text(Ask("set_pending_upgrade",
                       R"({"plugin":"b","deadline_unix":)" + std::to_string(deadline) + "}")),
              "ok");
    // 9007199254740993 is 2^53 + 1; a parse through a double would give 9007199254740992 and fail
    // here.
    EXPECT_EQ(Internals().pending().pendingUpgradeFor("b")->deadline_unix, deadline);
  }
  EXPECT_EQ(Text(Ask("set_pending_upgrade", R"({"plugin":"b","target_version":"3"})")), "ok");
  const PendingUpgradeStatus replaced{.plugin = "b", .target_version = "3"};
  // The record before this one held the deadline INT64_MIN. Comparing the whole struct shows that
  // members absent from the new payload return to their defaults and are not merged from the old
  // record.
  EXPECT_EQ(Internals().pending().pendingUpgradeFor("b"), replaced);

  // A stop and a new start of the plugin leave the record alone.
  auto id = Internals().StartPlugin("b");
  ASSERT_TRUE(id);
  ASSERT_TRUE(Internals().stopper().stopPluginDetailed(*id, "shutdown"));
  ASSERT_TRUE(Internals().StartPlugin("b"));
  EXPECT_EQ(Internals().pending().pendingUpgradeFor("b"), replaced);

  EXPECT_EQ(Text(Ask("clear_pending_upgrade")),
            "error: clear_pending_upgrade requires a plugin name payload");
  EXPECT_EQ(Text(Ask("clear_pending_upgrade", "b")), "ok");
  EXPECT_FALSE(Internals().pending().pendingUpgradeFor("b"));
  // Clearing a plugin that has no record still succeeds, so the request can be repeated.
  EXPECT_EQ(Text(Ask("clear_pending_upgrade", "b")), "ok");
}

TEST(PendingUpgradeRecordTest, EmptyOptionalMembersAreLeftOut) {
  // Class, detail and deadline disappear when unset, while the other strings are written even when
  // empty. The deadline of -1 shows that a negative value still counts as set.
  const struct {
    PendingUpgradeStatus status;
    std::string want;
  } cases[] = {
      {{.plugin = "b"},
       R"({"plugin":"b","target_version":"","reason":"","deferral_id":"","blocking_plugin":""})"},
      {{.plugin = "b",
        .target_version = "2",
        .reason = "upgrade",
        .workload_class = "job",
        .detail = "x",
        .deadline_unix = -1,
        .deferral_id = "d",
        .blocking_plugin = "c"},
       R"({"plugin":"b","target_version":"2","reason":"upgrade","class":"job","detail":"x",)"
       R"("deadline_unix":-1,"deferral_id":"d","blocking_plugin":"c"})"},
  };
  for (const auto& c : cases) {
    base::gojson::Writer out;
    writePendingUpgradeStatus(out, c.status);
    EXPECT_EQ(std::move(out).Finish().value(), c.want);
  }
  // The empty last argument adds no member to the reply.
  EXPECT_EQ(encodeWorkloadStateReply(true, "job", "").value(), R"({"busy":true,"class":"job"})");
}

}  // namespace
}  // namespace belmoric::plugin_runtime
