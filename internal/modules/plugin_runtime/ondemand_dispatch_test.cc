/*
 * Follows a bus command on its way to a plugin: the topic is split into method and plugin name, a
 * stopped plugin is started, and waiting commands are forwarded once the new instance is announced
 * ready. The tests play the plugin's part by hand: Command publishes, NextStarting yields the
 * identity of the instance being started, and Announce sends the readiness event for it. Log
 * records are the synchronisation points, so a test waits for the record of one step before it
 * takes the next.
 */
#include "internal/modules/plugin_runtime/ondemand_dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/testing/thread_census.h"
#include "internal/core/exchanges.h"
#include "internal/modules/plugin_runtime/testing/ondemand_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::OnDemandTest;
using testing::RegisterLine;
using ::testing::SizeIs;

TEST(ParseTopicTest, OneUnderscoreBetweenAMethodAndAPluginName) {
  // An empty `error` marks a topic that must parse. Both sides of the single underscore must be
  // non-empty, and a second underscore is refused rather than guessed at: "run_script_executor"
  // could mean two different splits. Other characters pass unchanged, as the newline in the last
  // row shows.
  const struct {
    std::string topic, plugin, exchange, method, error;
  } cases[] = {
      {"run_monitoring", "monitoring", "monitoring.v1.control", "run", ""},
      {"script_executor", "executor", "executor.v1.control", "script", ""},
      {"", "", "", "", "topic cannot be empty"},
      {"_x", "", "", "", R"(invalid topic format "_x")"},
      {"x_", "", "", "", R"(invalid topic format "x_")"},
      {"x", "", "", "", R"(invalid topic format "x")"},
      {"a_b_c", "", "", "", R"(invalid topic format "a_b_c": multiple underscores)"},
      {"run_script_executor", "", "", "",
       R"(invalid topic format "run_script_executor": multiple underscores)"},
      {"run\n_x", "x", "x.v1.control", "run\n", ""},
  };
  for (const auto& c : cases) {
    auto route = ParseTopic(c.topic);
    // A refused topic has no route to compare, so the row ends with its message.
    if (!c.error.empty()) {
      ASSERT_FALSE(route) << c.topic;
      EXPECT_EQ(route.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(route) << c.topic;
    EXPECT_EQ(route->PluginName, c.plugin);
    EXPECT_EQ(route->Exchange, c.exchange);
    EXPECT_EQ(route->Method, c.method);
  }
}

TEST_F(OnDemandTest, CommandsForAStoppedPluginStartItOnceAndAllReachItWithRoutingMetadata) {
  Start();
  // The sender puts its own bus_source in the metadata. The checks below expect "scheduler", the
  // source the message was published with, so the dispatcher's value must replace the forged one
  // while "trace" passes through.
  Command("run_demo", {{"bus_source", "forged"}, {"trace", "t-1"}}, "first", "scheduler");
  const std::string id = NextStarting();
  Command("stop_demo", {}, "second", "cli");
  // Without this wait the second command could arrive after the ready event and find a running
  // instance, and the shared start would go untested.
  ASSERT_TRUE(logs_.WaitFor("plugin start in progress, waiting for ready"));
  // Another plugin's word for the instance counts for nothing.
  Announce("ready", id, "other.x1");
  // The record shows that the foreign event has been handled, so the empty list checked next is
  // not just a matter of looking too early.
  ASSERT_TRUE(logs_.WaitFor("plugin readiness event ignored"));
  EXPECT_TRUE(ReceivedCommands().empty());
  Announce("ready", id, id);

  ASSERT_TRUE(WaitForReceived(2));
  // Commands released together may arrive in either order. Sorting by payload puts "first" (run)
  // at 0 and "second" (stop) at 1.
  auto commands = ReceivedCommands();
  std::sort(commands.begin(), commands.end(),
            [](const auto& a, const auto& b) { return a.payload < b.payload; });
  EXPECT_EQ(commands[0].method, "run");
  EXPECT_EQ(commands[0].source, kModuleName);
  EXPECT_EQ(commands[0].metadata.at("bus_source"), "scheduler");
  EXPECT_EQ(commands[0].metadata.at("trace"), "t-1");
  EXPECT_EQ(commands[0].metadata.at("bus_topic"), "run_demo");
  EXPECT_EQ(commands[0].metadata.at("router_module"), kModuleName);
  EXPECT_THAT(commands[0].metadata.at("bus_timestamp_ms"), ::testing::MatchesRegex("[0-9]+"));
  EXPECT_EQ(commands[1].method, "stop");
  EXPECT_EQ(commands[1].metadata.at("bus_source"), "cli");
  // Each command keeps its own metadata: the trace of the first must not leak into the second.
  EXPECT_FALSE(commands[1].metadata.contains("trace"));

  // The running instance takes the next command without a start.
  Command("run_demo", {}, "third");
  ASSERT_TRUE(WaitForReceived(3));
  // Three commands, one identity: neither the waiting command nor the later one led to another
  // instance.
  EXPECT_THAT(Internals().table().runningInstanceIDs(), ElementsAre(id));
  EXPECT_THAT(logs_.Records("failed to ensure plugin is running"), SizeIs(0));
}

TEST_F(OnDemandTest, AStartFailureDropsEveryWaitingCommandAndStopsTheInstance) {
  Start();
  Command("run_demo");
  const std::string id = NextStarting();
  Command("run_demo");
  ASSERT_TRUE(logs_.WaitFor("plugin start in progress, waiting for ready"));
  // The same failure event from a foreign source must leave both commands waiting; only the
  // instance's own word ends the start.
  Announce("startfailed", id, "other.x1");
  ASSERT_TRUE(logs_.WaitFor("plugin readiness event ignored"));
  Announce("startfailed", id, id);

  // One record for each of the two waiting commands, both naming the same instance, since they
  // shared one start.
  ASSERT_TRUE(logs_.WaitForCount("failed to ensure plugin is running", 2));
  for (const auto& record : logs_.Records("failed to ensure plugin is running"))
    EXPECT_EQ(logs_.Attr(record, "error"), "plugin " + id + " failed to start");
  EXPECT_TRUE(logs_.Has("plugin registered but failed to become ready, stopping instance"));
  EXPECT_TRUE(NextEventIs("stopped." + id, "error"));
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
  EXPECT_TRUE(ReceivedCommands().empty());

  // A later command makes a new attempt.
  Command("run_demo");
  // The failure is not remembered against the plugin: the next command gets an instance with a new
  // identity.
  const std::string second = NextStarting();
  EXPECT_NE(second, id);
  Announce("ready", second, second);
  ASSERT_TRUE(WaitForReceived(1));
}

// Each payload accompanies a valid ready event, and the command is forwarded in every case: what
// the payload says affects the log, not readiness.
TEST_F(OnDemandTest, TheTopicInterestsOfAReadyPayloadAreLogged) {
  const struct {
    std::string payload, record;
  } cases[] = {
      {"", "ready event has no payload"},
      {R"({"topic_interests":7})", "ready payload is not json, skipping topic interest parsing"},
      {R"({"plugin_name":"demo"})", "plugin registered no topic interests"},
      {R"({"plugin_name":"demo","topic_interests":[{"exchange":"e","topic":"t","mode":"m"},)"
       R"({"exchange":"f"}]})",
       "plugin registered message handlers"},
  };
  Start();
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Command("run_demo");
    const std::string id = NextStarting();
    Announce("ready", id, id, c.payload);
    // Received commands add up over the cases, so the expected count grows by one each round.
    ASSERT_TRUE(WaitForReceived(++forwarded));
    const auto records = logs_.Records(c.record);
    ASSERT_THAT(records, SizeIs(1));
    EXPECT_EQ(logs_.Attr(records[0], "instance_id"), id);
    // Stopping the instance makes the next round's command start a new one; otherwise NextStarting
    // would have no start to return.
    ASSERT_TRUE(Internals().stopper().stopPluginDetailed(id, "shutdown"));
  }
  // Only the last payload produces this record. Its two interests give the count of 2, and the
  // second has index 1 because numbering begins at 0; the topic it leaves out reads as empty.
  const auto handlers = logs_.Records("plugin registered message handlers");
  EXPECT_EQ(logs_.Attr(handlers[0], "handler_count"), "2");
  EXPECT_EQ(logs_.Attr(handlers[0], "plugin_name"), "demo");
  const auto interests = logs_.Records("topic interest");
  ASSERT_THAT(interests, SizeIs(2));
  EXPECT_EQ(logs_.Attr(interests[1], "index"), "1");
  EXPECT_EQ(logs_.Attr(interests[1], "exchange"), "f");
  EXPECT_EQ(logs_.Attr(interests[1], "topic"), "");
}

TEST_F(OnDemandTest, AnInstanceThatCannotTakeCommandsGetsANewOneBesideIt) {
  const struct {
    std::string label;
    std::function<void(PluginRuntime&, const std::string&)> impair;
  } cases[] = {
      {"draining",
       [](PluginRuntime& r, const std::string& id) { r.NotifyPluginDraining(id, "x"); }},
      {"stream down",
       [](PluginRuntime& r, const std::string& id) { r.NotifyPluginRpcStreamClosed(id); }},
  };
  Start();
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Started directly, not by a command, so that the instance is already there when it is
    // impaired and no command is waiting on it.
    auto first = Internals().StartPlugin("demo");
    ASSERT_TRUE(first);
    // Takes the first instance's event off the queue, so that the later call returns the second
    // instance.
    NextStarting();
    c.impair(*runtime_, *first);
    Command("run_demo");
    const std::string second = NextStarting();
    EXPECT_NE(second, *first);
    Announce("ready", second, second);
    ASSERT_TRUE(WaitForReceived(++forwarded));
    // The impaired instance is passed over, not replaced: it keeps running next to the new one.
    EXPECT_THAT(Internals().table().runningInstanceIDs(), ::testing::Contains(*first));
    EXPECT_THAT(Internals().table().runningInstanceIDs(), ::testing::Contains(second));
    // Both instances must go, or the next case would find one of them still able to take commands.
    for (const std::string& id : Internals().table().runningInstanceIDs())
      ASSERT_TRUE(Internals().stopper().stopPluginDetailed(id, "shutdown"));
  }
}

TEST_F(OnDemandTest, CommandsWithATopicOutsideTheConventionAreDroppedUnstarted) {
  Start();
  Command("run_script_executor");
  ASSERT_TRUE(logs_.WaitFor("on-demand message rejected"));
  const auto rejected = logs_.Records("on-demand message rejected");
  ASSERT_THAT(rejected, SizeIs(1));
  EXPECT_EQ(logs_.Attr(rejected[0], "reason"), "message topic is invalid");
  EXPECT_EQ(logs_.Attr(rejected[0], "topic"), "run_script_executor");
  EXPECT_TRUE(NoMoreEvents()) << "nothing was started";
  // A plugin that is not installed cannot be started: the command is dropped.
  Command("run_nothing");
  // "run_nothing" has a valid form, so it passes the topic check and fails only at the start, with
  // a different record.
  ASSERT_TRUE(logs_.WaitFor("failed to ensure plugin is running"));
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
  EXPECT_TRUE(ReceivedCommands().empty());
}

TEST_F(OnDemandTest, TheDispatcherEndsAtStopWithoutATimedWait) {
  Start();
  // The clock never moves: a dispatcher that looked for the stop between receive deadlines would
  // never see it.
  ASSERT_TRUE(runtime_->Stop());
  EXPECT_TRUE(logs_.WaitFor("received stop signal, exiting message processing loop"));
}

TEST_F(OnDemandTest, ABurstOfCommandsKeepsTheThreadsBounded) {
  PluginRuntimeOptions options = Options();
  options.ondemand_workers = 4;
  options.ondemand_queue_capacity = 8;
  Start(options);
  // With the plugin already running, the commands go straight to forwarding. The baseline is
  // counted after this start, so it includes what the instance itself needs.
  ASSERT_TRUE(Internals().StartPlugin("demo"));
  const long before = base::testing::ThreadCensus::Of().Own();
  // Answers are held back until Release, which keeps the workers occupied while the burst comes
  // in.
  Hold();
  for (int i = 0; i < 10000; ++i)
    Command("run_demo", {}, std::to_string(i));
  // Every worker is in a forward the plugin does not answer yet.
  ASSERT_TRUE(WaitForReceived(4));
  // 10000 commands may add at most 12 threads to the baseline, so their number cannot depend on
  // the length of the burst.
  EXPECT_LE(base::testing::ThreadCensus::Of().Own(), before + 4 + 8);
  Release();
  EXPECT_TRUE(logs_.WaitFor("successfully routed and forwarded message"));
}

}  // namespace
}  // namespace belmoric::plugin_runtime
