/*
 * Drives the plugin control methods over the message bus and checks their replies, the published
 * events, the log records and the table of running instances; the last tests call the list filter
 * and the JSON codecs directly. Tests on the fixture first fill the settings and the plugin store,
 * then call StartRuntime, then send requests. Published events are consumed in order, so an
 * unexpected event shifts what a later NextEvents call sees. Timeouts run on a clock that the test
 * advances by hand, which lets one test step through a stop that outlasts its cap.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "internal/core/exchanges.h"
#include "internal/modules/plugin_runtime/control_records.h"
#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::Stubborn;
using testing::WellBehaved;

// Gives the tests short helpers over the real request path: requests go through the bus, while the
// running state is read from the runtime's own table, so a reply and its effect are checked
// independently.
class ControlHandlersTest : public testing::RuntimeTest {
 protected:
  // Blocks until the reply arrives or 30 s pass. The default caller suits the start and stop
  // methods; the host transition tests pass their own, because that method checks who asks.
  core::RpcReply Ask(const std::string& method, const std::string& payload = "",
                     core::Metadata metadata = {}, const std::string& caller = "plugin_manager") {
    return bus_->Request(std::string(core::kPluginControlExchange), method, caller,
                         std::move(metadata), payload, 30s);
  }
  // An error sent over the bus is read from the reply's metadata, not from its payload. A
  // successful reply yields a marked text instead, so a comparison with an expected error fails
  // and shows the payload.
  static std::string ErrorOf(const core::RpcReply& reply) {
    if (reply.ok()) return "<ok: " + reply.payload + ">";
    return reply.metadata.at("__rpc_error");
  }
  // Starts a plugin that is expected to come up and returns its new instance ID, which is the
  // payload of the reply. A failed start marks the test as failed but does not end it.
  std::string Started(const std::string& name, core::Metadata metadata = {}) {
    auto reply = Ask("start", name, std::move(metadata));
    EXPECT_TRUE(reply.ok()) << ErrorOf(reply);
    return reply.payload;
  }
  // Cuts an instance ID at its first dot, so "demo.Ab12Cd34" gives "demo". The order is that of
  // the table.
  std::vector<std::string> RunningNames() {
    std::vector<std::string> names;
    for (const std::string& id : Internals().table().runningInstanceIDs())
      names.push_back(id.substr(0, id.find('.')));
    return names;
  }
  std::vector<std::string> Running() {
    std::vector<std::string> running;
    for (const std::string& id : Internals().table().runningInstanceIDs()) {
      auto inst = Internals().table().isPluginRunning(id.substr(0, id.find('.')));
      running.push_back(inst->PluginName + "@" + inst->Version);
    }
    return running;
  }
};

// The installed demo makes the two bad versions fail on the version and not on the name. Names and
// versions that contain path parts get the same answer as ones that do not exist.
TEST_F(ControlHandlersTest, StartRefusesBadRequestsBeforeLaunchingAnything) {
  store_.Install("demo", "1.0.0", WellBehaved("demo"));
  StartRuntime();
  const struct {
    std::string name;
    core::Metadata metadata;
    std::string want;
  } cases[] = {
      {"", {{"version", "1.0.0"}}, "invalid input provided"},
      {"../x", {}, "no plugin versions found for ../x"},
      {"a/b", {}, "no plugin versions found for a/b"},
      {"demo", {{"version", "../x"}}, "version ../x not found for plugin demo"},
      {"demo", {{"version", "a/b"}}, "version a/b not found for plugin demo"},
      {"ghost", {}, "no plugin versions found for ghost"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorOf(Ask("start", c.name, c.metadata)), c.want) << c.name;
  // A refusal must leave no instance behind, whichever check refused it.
  EXPECT_THAT(Internals().table().runningInstanceIDs(), IsEmpty());
}

TEST_F(ControlHandlersTest, StartOfARunningPluginRefusesOrReplacesItByVersion) {
  store_.Install("demo", "1.0.0", WellBehaved("demo"));
  store_.Install("demo", "2.0.0", WellBehaved("demo"));
  // With two versions installed, the pointer decides what a start without a version runs: here
  // 1.0.0, although 2.0.0 is newer.
  store_.WritePointer("demo", "active.version", "1.0.0");
  StartRuntime();

  const std::string first = Started("demo");
  EXPECT_THAT(first, MatchesRegex("demo\\.[a-zA-Z0-9]{8}"));
  // Without a requested version a running plugin is enough to refuse; with one, the refusal holds
  // for the same version and the message names it.
  EXPECT_EQ(ErrorOf(Ask("start", "demo")), "plugin demo is already running");
  EXPECT_EQ(ErrorOf(Ask("start", "demo", {{"version", "1.0.0"}})),
            "plugin demo is already running with version 1.0.0");
  EXPECT_THAT(Running(), ElementsAre("demo@1.0.0"));

  // A different version replaces the running one, under a new instance ID.
  const std::string second = Started("demo", {{"version", "2.0.0"}});
  EXPECT_NE(second, first);
  EXPECT_THAT(Running(), ElementsAre("demo@2.0.0"));
  EXPECT_TRUE(logs_.Has("stopping current plugin instance to start with different version"));
  // The old instance has stopped before the new one announces its start, so two versions do not
  // overlap. The two refused starts in between published nothing, or their events would show up
  // among these four.
  EXPECT_THAT(NextEvents(4),
              ElementsAre("starting." + first, "stopping." + first + " reason=upgrade",
                          "stopped." + first + " reason=upgrade", "starting." + second));
}

TEST_F(ControlHandlersTest, OnlyAnExactTrueEnablesTheFallbackStart) {
  store_.Install("demo", "1.0.0", WellBehaved("demo"));
  store_.Install("demo", "2.0.0", WellBehaved("demo"));
  // Version 2.0.0 stays installed but has nothing to execute, so its start passes the version
  // check and fails at launch, which is the case the fallback is for.
  std::filesystem::remove(scratch_.path() / "demo/2.0.0/run.sh");
  store_.WritePointer("demo", "active.version", "2.0.0");
  store_.WritePointer("demo", "previous.version", "1.0.0");
  StartRuntime();

  // The flag is compared exactly: other spellings of true, and an empty value, count as no
  // fallback, and the launch error reaches the caller.
  for (const char* flag : {"True", "TRUE", "yes", ""}) {
    auto refused = Ask("start", "demo", {{"version", "2.0.0"}, {"fallback", flag}});
    EXPECT_EQ(ErrorOf(refused), "plugin executable not found") << flag;
  }
  EXPECT_FALSE(logs_.Has("plugin fallback start initiated"));
  // The start succeeds although the requested 2.0.0 cannot run: the version under
  // previous.version, 1.0.0, is started in its place.
  Started("demo", {{"version", "2.0.0"}, {"fallback", "true"}});
  EXPECT_THAT(Running(), ElementsAre("demo@1.0.0"));
  // The fallback also moves the active pointer from 2.0.0 to the version that really runs.
  EXPECT_EQ(store_.ReadPointer("demo", "active.version"), "1.0.0");
}

TEST_F(ControlHandlersTest, StartsRefusedBecauseTheRuntimeStopsAreNoErrors) {
  store_.Install("demo", "1.0.0", WellBehaved("demo"));
  store_.Install("demo", "2.0.0", WellBehaved("demo"));
  // The pointers offer a usable fallback, so a missing fallback later in the test comes from the
  // stopping runtime and not from a lack of versions.
  store_.WritePointer("demo", "active.version", "2.0.0");
  store_.WritePointer("demo", "previous.version", "1.0.0");
  StartRuntime();
  // The control methods still answer after the stop, which is how a late request gets a refusal
  // instead of silence.
  ASSERT_TRUE(runtime_->Stop());

  auto refused = Ask("start", "demo", {{"version", "2.0.0"}, {"fallback", "true"}});
  EXPECT_THAT(ErrorOf(refused), ::testing::HasSubstr("plugin runtime is stopping"));
  // The ordered form reports trouble per plugin inside its payload, so the reply itself is ok even
  // though demo was refused.
  auto ordered = Ask("start_all_ordered", R"({"ordered_names":["demo"],"versions":{}})");
  ASSERT_TRUE(ordered.ok()) << ErrorOf(ordered);
  EXPECT_THAT(ordered.payload, ::testing::HasSubstr("plugin runtime is stopping"));
  EXPECT_TRUE(logs_.Has("plugin start refused: the runtime is stopping"));
  // A refusal during shutdown has its own log record. It must not be logged as a failed start, nor
  // set off the fallback that the request allowed.
  EXPECT_FALSE(logs_.Has("failed to start plugin"));
  EXPECT_FALSE(logs_.Has("autostart: plugin failed to start"));
  EXPECT_FALSE(logs_.Has("plugin fallback start initiated"));
  EXPECT_THAT(Internals().table().runningInstanceIDs(), IsEmpty());
}

TEST_F(ControlHandlersTest, StartWithoutAnRpcManagerIsAnInternalError) {
  store_.Install("demo", "1.0.0", WellBehaved("demo"));
  // The plugin is installed and startable, so the missing manager is the one reason left for the
  // error.
  StartRuntime(Options(), /*with_rpc_manager=*/false);
  EXPECT_EQ(ErrorOf(Ask("start", "demo")), "internal error: RpcManager not available");
  EXPECT_TRUE(logs_.Has("cannot handle start request"));
}

TEST_F(ControlHandlersTest, StopAndInstanceLookup) {
  store_.Install("demo", "1.0.0", WellBehaved("demo"));
  StartRuntime();
  // Stop takes an instance ID and the lookup takes a plugin name; both refuse an empty payload.
  EXPECT_EQ(ErrorOf(Ask("stop")), "invalid input provided");
  EXPECT_EQ(ErrorOf(Ask("get_plugin_instance_id")), "invalid input provided");
  // An installed plugin that is not running gives this same error; the lookup asks about
  // instances, not about the store.
  EXPECT_EQ(ErrorOf(Ask("get_plugin_instance_id", "demo")), "plugin executable not found");

  const std::string id = Started("demo");
  auto found = Ask("get_plugin_instance_id", "demo");
  ASSERT_TRUE(found.ok()) << ErrorOf(found);
  EXPECT_EQ(found.payload, id);
  EXPECT_EQ(found.metadata.at("version"), "1.0.0");

  auto stopped = Ask("stop", id);
  ASSERT_TRUE(stopped.ok()) << ErrorOf(stopped);
  EXPECT_EQ(stopped.payload, "stopped");
  // The ID is gone once its stop has been answered, so a second stop of it is an error and not a
  // quiet success.
  EXPECT_EQ(ErrorOf(Ask("stop", id)), "plugin " + id + " not found");
  EXPECT_EQ(ErrorOf(Ask("get_plugin_instance_id", "demo")), "plugin executable not found");
}

TEST_F(ControlHandlersTest, StopAllOrderedStopsTheListedPluginsInReverseStartOrder) {
  settings_.plugins = {"alpha", "beta", "gamma"};
  for (const char* name : {"alpha", "beta", "gamma"})
    store_.Install(name, "1.0.0", WellBehaved(name));
  StartRuntime();

  // Before any registration the configured list is the base; unknown names select nothing.
  for (const char* payload : {"", R"({"only":["zeta"]})", "not json"}) {
    // With nothing running, a stop still answers "stopped", even when the payload cannot be
    // decoded.
    auto reply = Ask("stop_all_ordered", payload);
    ASSERT_TRUE(reply.ok()) << ErrorOf(reply);
    EXPECT_EQ(reply.payload, "stopped");
  }
  EXPECT_TRUE(logs_.Has("plugin stop request used default filters"));

  // These three starts publish one event apiece, which are drained below so that the next events
  // read are those of the stops.
  const std::string alpha = Started("alpha");
  const std::string beta = Started("beta");
  const std::string gamma = Started("gamma");
  (void)NextEvents(3);

  // "TRUE" is not the exact "true", so this stays a normal shutdown. The start order alpha, beta,
  // gamma without beta is alpha, gamma, and reversed it is gamma, alpha.
  auto reply = Ask("stop_all_ordered", R"({"except":["beta"]})", {{"suspend", "TRUE"}});
  ASSERT_TRUE(reply.ok()) << ErrorOf(reply);
  EXPECT_EQ(reply.payload, "stopped");
  EXPECT_TRUE(logs_.Has("normal shutdown, using sequential ordered shutdown"));
  EXPECT_FALSE(logs_.Has("suspend-triggered shutdown, using parallel fast shutdown"));
  // Gamma is fully stopped before alpha begins to stop, which is what sets the sequential path
  // apart from the parallel one.
  EXPECT_THAT(NextEvents(4), ElementsAre("stopping." + gamma + " reason=shutdown",
                                         "stopped." + gamma + " reason=shutdown",
                                         "stopping." + alpha + " reason=shutdown",
                                         "stopped." + alpha + " reason=shutdown"));
  EXPECT_THAT(Running(), ElementsAre("beta@1.0.0"));

  // An empty payload filters nothing out, so beta, spared above, is stopped now, and the events
  // carry the reason "suspend".
  reply = Ask("stop_all_ordered", "", {{"suspend", "true"}});
  ASSERT_TRUE(reply.ok()) << ErrorOf(reply);
  EXPECT_TRUE(logs_.Has("suspend-triggered shutdown, using parallel fast shutdown"));
  EXPECT_THAT(NextEvents(2), ElementsAre("stopping." + beta + " reason=suspend",
                                         "stopped." + beta + " reason=suspend"));
  EXPECT_THAT(Internals().table().runningInstanceIDs(), IsEmpty());
}

TEST_F(ControlHandlersTest, ASlowStopIsLeftToFinishOnItsOwnAfterTheCap) {
  settings_.plugins = {"quick", "slow"};
  store_.Install("slow", "1.0.0", Stubborn("slow"));
  store_.Install("quick", "1.0.0", WellBehaved("quick"));
  auto options = Options();
  // The cap is kept well below the 10 s exit wait, so the handler gives up on slow long before its
  // process would be killed.
  options.ordered_stop_timeout = 1s;
  StartRuntime(options);
  Started("quick");
  // Slow is started last and is therefore stopped first, which puts quick behind the stop that
  // hangs.
  const std::string slow = Started("slow");

  // The request runs on another thread because it blocks until the handler answers, and this
  // thread has to move the clock for that to happen.
  auto reply = std::async(std::launch::async, [this] { return Ask("stop_all_ordered"); });
  // slow's stop waits 10 s for its exit, the handler only 1 s; then quick stops at once.
  ASSERT_TRUE(logs_.WaitFor("waiting for plugin to exit gracefully"));
  // All three waits must be registered before the clock moves. A handler wait that began after the
  // step would not be ended by it, and the reply would not come.
  ASSERT_TRUE(clock().WaitForPending(3)) << "the request, the handler's wait, the exit wait";
  Advance(1s);
  auto answered = reply.get();
  ASSERT_TRUE(answered.ok()) << ErrorOf(answered);
  EXPECT_EQ(answered.payload, "stopped");
  // Exactly one time-out, and for slow: quick was still stopped within its own cap.
  auto timed_out = logs_.Records("plugin stop timed out, continuing to next plugin");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(module::testing::LogCapture::Attr(timed_out[0], "instance_id"), slow);
  // The reply came at 1 s, ahead of the forced kill, so the handler did not wait for slow to die.
  EXPECT_FALSE(logs_.Has("plugin process force killed, waiting for death"));

  ASSERT_TRUE(clock().WaitForPending(1));
  // The exit wait began at 0 s and 1 s has passed, so a further 10 s takes it beyond its 10 s
  // limit and the kill follows.
  Advance(10s);
  ASSERT_TRUE(logs_.WaitFor("plugin process force killed, waiting for death"));
  EXPECT_TRUE(logs_.WaitFor("plugins stopped in reverse order"));
}

TEST_F(ControlHandlersTest, ExpectedHostTransitionAnswersOnlyThePowerEventsController) {
  StartRuntime();
  EXPECT_EQ(ErrorOf(Ask("expected_host_transition", "", {}, "plugin_manager")),
            R"(unauthorized expected host transition caller "plugin_manager")");
  // The trailing space shows that the caller is compared as a whole, without trimming.
  EXPECT_EQ(ErrorOf(Ask("expected_host_transition", "", {}, "agent-core:power-events ")),
            R"(unauthorized expected host transition caller "agent-core:power-events ")");
  auto reply = Ask("expected_host_transition", "", {}, "agent-core:power-events");
  ASSERT_TRUE(reply.ok()) << ErrorOf(reply);
  // With no transition under way the answer is a plain inactive record, not an error.
  EXPECT_EQ(reply.payload, R"({"active":false})");
  EXPECT_EQ(ErrorOf(Ask("bogus")), "unknown method topic: bogus");
}

TEST_F(ControlHandlersTest, HostTransitionMethodsAreServedForTheActionsPluginOnly) {
  StartRuntime();
  // The handlers are taken from the runtime's table and called without the bus, so errors are read
  // from reply.error and not through ErrorOf.
  auto table = runtime_->GetRpcHandlers();
  ASSERT_EQ(table.size(), 1u);
  auto& methods = table.at(std::string(core::kActionsExchange));
  ASSERT_EQ(methods.size(), 3u);
  for (const char* method :
       {"prepare_host_transition", "query_host_transition", "restore_host_transition"}) {
    // "actionsx" begins with "actions" but is another plugin, so a prefix match would wrongly let
    // it in. The runtime has no database path here either, and getting the caller error shows that
    // the caller is checked first.
    auto reply = methods.at(method)(std::string(core::kActionsExchange), method,
                                    "actionsx.abcdefgh", {}, "");
    ASSERT_FALSE(reply.ok()) << method;
    EXPECT_EQ(reply.error->Message(), R"(unauthorized host transition caller "actionsx.abcdefgh")")
        << method;
  }
  // Without a database path no coordinator is made, and none is expected.
  auto query = methods.at("query_host_transition")(
      std::string(core::kActionsExchange), "query_host_transition", "actions.abcdefgh", {}, "");
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.error->Message(),
            "database path is unavailable for durable host transition receipts");
  // The missing database path fails a query from the actions plugin, but the power-events
  // controller still gets an inactive answer.
  auto expected = Ask("expected_host_transition", "", {}, "agent-core:power-events");
  EXPECT_EQ(expected.payload, R"({"active":false})");
}

TEST_F(ControlHandlersTest, ListFormStartsTheConfiguredPluginsThatAreNotRunning) {
  settings_.plugins = {"alpha", "beta", "gamma"};
  // Beta is configured but left out of the store on purpose, so its start fails in the middle of
  // the list.
  for (const char* name : {"alpha", "gamma"})
    store_.Install(name, "1.0.0", WellBehaved(name));
  StartRuntime();

  // A payload without ordered_names takes the list form, which starts the configured plugins minus
  // the exceptions: alpha and beta.
  auto reply = Ask("start_all_ordered", R"({"except":["gamma"]})");
  ASSERT_TRUE(reply.ok()) << reply.error->Message();
  EXPECT_EQ(reply.payload, "started");
  EXPECT_THAT(RunningNames(), ElementsAre("alpha"));
  auto failed = logs_.Records("failed to start plugin");
  ASSERT_EQ(failed.size(), 1u) << "a failure is logged and the list goes on";
  EXPECT_EQ(module::testing::LogCapture::Attr(failed[0], "plugin"), "beta");
  auto started = logs_.Records("plugins started");
  ASSERT_EQ(started.size(), 1u);
  // The count covers the plugins that were tried, not those that came up: alpha ran and beta
  // failed, which makes 2.
  EXPECT_EQ(module::testing::LogCapture::Attr(started[0], "count"), "2");

  // Once a plugin has registered, the start order is the list: gamma is not on it.
  ASSERT_TRUE(Ask("start_all_ordered", R"({"only":["gamma"]})").ok());
  EXPECT_TRUE(logs_.Has("no plugins to start"));
  EXPECT_THAT(RunningNames(), ElementsAre("alpha"));

  // An undecodable payload means no filters, so the whole start order is tried; alpha is skipped
  // because it already runs.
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
  // No plugin is started, so nothing registers and the configured list stays the base for the
  // filter.
  ASSERT_TRUE(runtime->Start(base::Context::Background(), runtime->Name(), bus, settings, nullptr));
  const struct {
    std::vector<std::string> only, except, want;
  } cases[] = {
      {{}, {}, {"database", "api-gateway", "auditor", "monitoring"}},
      {{"monitoring", "database", "zeta"}, {}, {"database", "monitoring"}},
      {{}, {"auditor"}, {"database", "api-gateway", "monitoring"}},
      {{"auditor", "database"}, {"database"}, {"auditor"}},
  };
  const testing::RuntimeInternals internals(*runtime);
  // The order inside `only` does not matter: monitoring, database comes back as database,
  // monitoring, and the unknown zeta is dropped. A name in both lists is removed, as database is
  // in the last case.
  for (const auto& c : cases)
    EXPECT_EQ(internals.control().filterPluginList(c.only, c.except), c.want);
}

TEST(ControlRecordsTest, RepliesAreWrittenInTheirKeyOrder) {
  EXPECT_EQ(encodeAutostartResult({}).value(), R"({"started":[],"failed":{}})");
  // Started names keep the order they were given, b before a, while failures are sorted by key, c
  // before z. The "<" is escaped as Go's JSON encoder does it.
  EXPECT_EQ(encodeAutostartResult({{"b", "a"}, {{"z", "x<y"}, {"c", "d"}}}).value(),
            R"({"started":["b","a"],"failed":{"c":"d","z":"x\u003cy"}})");
  // An inactive reply leaves out the transition ID and the revision instead of writing them empty.
  EXPECT_EQ(encodeExpectedHostTransitionReply(false, "", 0).value(), R"({"active":false})");
  EXPECT_EQ(encodeExpectedHostTransitionReply(true, "t-1", 7).value(),
            R"({"active":true,"transition_id":"t-1","revision":7})");
}

// The error texts follow the wording of Go's JSON decoder. As there, a value of the wrong type
// does not end the decoding: a string for `only` leaves it empty while `except` is still read, and
// the 1 in ["a",1] becomes an empty string.
TEST(ControlRecordsTest, ListRequestsDecodeWhatTheyCan) {
  const struct {
    std::string payload;
    std::vector<std::string> only, except;
    std::string error;
  } cases[] = {
      {R"({"only":["a"],"except":["b"]})", {"a"}, {"b"}, ""},
      {R"({"only":null,"extra":1})", {}, {}, ""},
      {"null", {}, {}, ""},
      {R"({"only":"a","except":["b"]})",
       {},
       {"b"},
       "json: cannot unmarshal string into Go struct field PluginListRequest.only of type "
       "[]string"},
      {R"({"only":["a",1]})",
       {"a", ""},
       {},
       "json: cannot unmarshal number into Go struct field PluginListRequest.only of type string"},
      {"[1]", {}, {}, "json: cannot unmarshal array into Go value of type PluginListRequest"},
      {"{", {}, {}, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // A fresh request per case, since the decoder fills in what it can even when it returns an
    // error.
    PluginListRequest request;
    auto error = decodePluginListRequest(c.payload, request);
    EXPECT_EQ(error ? error->Message() : "", c.error) << c.payload;
    EXPECT_EQ(request.only, c.only) << c.payload;
    EXPECT_EQ(request.except, c.except) << c.payload;
  }
}

TEST(ControlRecordsTest, OnlyAnOrderedRequestThatNamesAPluginIsTheOrderedForm) {
  // The last payload names a plugin but gives its version as a number. Unlike the list form, one
  // value of the wrong type rejects the whole ordered request.
  for (const char* payload : {"", "x", "{}", R"({"ordered_names":[]})", R"({"only":["a"]})",
                              R"({"ordered_names":["a"],"versions":{"a":1}})"}) {
    EXPECT_FALSE(parseAutostartRequest(payload)) << payload;
  }
  // The versions need not cover the listed names: a has none here, and the request is still
  // accepted.
  auto request = parseAutostartRequest(R"({"ordered_names":["a","b"],"versions":{"b":"2.0"}})");
  ASSERT_TRUE(request);
  EXPECT_THAT(request->ordered_names, ElementsAre("a", "b"));
  EXPECT_EQ(request->versions, (std::map<std::string, std::string>{{"b", "2.0"}}));
}

}  // namespace
}  // namespace belmoric::plugin_runtime
