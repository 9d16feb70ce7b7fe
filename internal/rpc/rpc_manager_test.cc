/*
 * Checks how the RPC manager decides who may serve an exchange or method, and whom it passes a
 * request to, using a fake message bus in place of a real one. Tests register module and plugin
 * handlers with the manager, attach fake streams that answer for plugins, and then send requests
 * through the bus's Dispatch. Each answer carries its server's name, so the payload shows the
 * route taken. A plugin needs both a registered handler and an attached stream before it can
 * answer, but registration alone settles ownership. Counts of Serve calls and captured log records
 * show effects that replies do not.
 */
#include "internal/rpc/rpc_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/rpc/manager_test_fixture.h"

namespace belmoric::rpc {
namespace {

using testing::AnswerWith;
using ::testing::ElementsAre;
using testing::FakeMessageBus;
using ::testing::IsEmpty;
using testing::ManagerTest;
using ::testing::Pair;

// A module handler that answers with its own name, so a reply shows who served it.
core::RpcHandlerFunc Answering(std::string name) {
  // The name is captured by value because the manager keeps the handler long after this function's
  // parameter is gone.
  return [name](const std::string&, const std::string&, const std::string&, const core::Metadata&,
                const std::string&) {
    return core::RpcReply{name, {}, std::nullopt};
  };
}

TEST(NewRpcManagerTest, NeedsABusThatKnowsItsReplyHandlers) {
  EXPECT_EQ(NewRpcManager(nullptr), nullptr);

  // The wrapped bus would be accepted by itself, as the last check shows. The manager judges the
  // object it is given, so a wrapper that only forwards is turned down whatever lies behind it.
  EXPECT_EQ(
      NewRpcManager(std::make_shared<testing::ForwardingBus>(std::make_shared<FakeMessageBus>())),
      nullptr);
  EXPECT_NE(NewRpcManager(std::make_shared<FakeMessageBus>()), nullptr);
}

using RpcManagerRoutingTest = ManagerTest;

// All three kinds of handler share one exchange, and the most specific one wins.
// "discover_plugin_updates" goes to the module although the wildcard would match it too, "query"
// goes to the plugin that named it, and only "anything_else" falls through to the wildcard.
TEST_F(RpcManagerRoutingTest, ModuleMethodThenPluginMethodThenPluginWildcard) {
  AttachPlugin("db.aaaa1111", AnswerWith("db"));
  AttachPlugin("gw.bbbb2222", AnswerWith("gw"));
  // This method has to be registered before the other plugin's wildcard: once a wildcard is in
  // place, another plugin's method is refused. A module's method may still come after it, as the
  // third registration shows.
  ASSERT_TRUE(manager_->RegisterPluginHandler("db.aaaa1111", "actions.v1.core", "query", false));
  ASSERT_TRUE(manager_->RegisterPluginHandler("gw.bbbb2222", "actions.v1.core", "", true));
  ASSERT_TRUE(manager_->RegisterModuleHandler("module.agent-core:plugin-manager", "actions.v1.core",
                                              "discover_plugin_updates", Answering("module")));

  EXPECT_EQ(bus_->Dispatch("actions.v1.core", "discover_plugin_updates").payload, "module");
  EXPECT_EQ(bus_->Dispatch("actions.v1.core", "query").payload, "db");
  EXPECT_EQ(bus_->Dispatch("actions.v1.core", "anything_else").payload, "gw");
  // Three registrations lead to a single Serve call: the manager serves an exchange once and does
  // the routing within it itself.
  EXPECT_EQ(bus_->ServeCalls("actions.v1.core"), 1);
}

// The reverse order of the routing test above. A wildcard claims all that is still free on the
// exchange, so a later method from another plugin is refused, and the error names the holder.
TEST_F(RpcManagerRoutingTest, WildcardFirstRefusesAnotherPluginsMethod) {
  ASSERT_TRUE(manager_->RegisterPluginHandler("gw.bbbb2222", "api.v1.rpc", "", true));
  auto refused = manager_->RegisterPluginHandler("db.aaaa1111", "api.v1.rpc", "query", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "exchange 'api.v1.rpc' wildcard exists (gw.bbbb2222)");
  // The holder itself may still add methods, and registering again is harmless.
  EXPECT_TRUE(manager_->RegisterPluginHandler("gw.bbbb2222", "api.v1.rpc", "query", false));
  EXPECT_TRUE(manager_->RegisterPluginHandler("gw.bbbb2222", "api.v1.rpc", "query", false));
  EXPECT_TRUE(manager_->RegisterPluginHandler("gw.bbbb2222", "api.v1.rpc", "", true));
}

TEST_F(RpcManagerRoutingTest, RegistrationRefusals) {
  // Tables every case starts from: a module method, a module's own bus handler, a plugin method
  // and a plugin wildcard.
  ASSERT_TRUE(manager_->RegisterModuleHandler("module.m", "actions.v1.core", "discover",
                                              Answering("module")));
  // This handler goes directly to the bus, so the manager can learn of it only by asking the bus.
  // It stands for a module that serves a whole exchange without registering any method.
  ASSERT_TRUE(bus_->Serve("agent.v1.control", Answering("agent-control")));
  ASSERT_TRUE(manager_->RegisterPluginHandler("db.aaaa1111", "database.v1.kv", "get", false));
  ASSERT_TRUE(manager_->RegisterPluginHandler("gw.bbbb2222", "api.v1.rpc", "", true));

  // The call is stored, not made, so that building the list registers nothing and each case runs
  // only when the loop reaches it.
  struct Case {
    std::string name;
    std::function<base::Result<>()> call;
    std::string error;
  };
  auto plugin = [this](std::string id, std::string exchange, std::string method, bool wildcard) {
    // Copies the arguments, since the returned function runs after the outer lambda's parameters
    // are gone. The fixture is captured by pointer and outlives the list.
    return [=, this] { return manager_->RegisterPluginHandler(id, exchange, method, wildcard); };
  };
  auto module = [this](std::string id, std::string exchange, std::string method,
                       core::RpcHandlerFunc handler) {
    return [=, this] { return manager_->RegisterModuleHandler(id, exchange, method, handler); };
  };
  auto unregister_module = [this](std::string id, std::string exchange, std::string method) {
    return [=, this] { return manager_->UnregisterModuleHandler(id, exchange, method); };
  };
  // The cases share one set of tables and run in order. That works only because a refusal changes
  // nothing; a case that succeeded by mistake would alter what the later ones meet, which is why
  // the loop stops at the first success.
  const std::vector<Case> cases = {
      {"module id empty", module("", "x.v1.y", "m", Answering("m")),
       "moduleID, exchangeName, and methodTopic cannot be empty"},
      {"module exchange empty", module("module.m", "", "m", Answering("m")),
       "moduleID, exchangeName, and methodTopic cannot be empty"},
      {"module method empty", module("module.m", "x.v1.y", "", Answering("m")),
       "moduleID, exchangeName, and methodTopic cannot be empty"},
      {"module handler absent", module("module.m", "x.v1.y", "m", nullptr),
       "handler function cannot be nil"},
      {"module method a plugin serves", module("module.m", "database.v1.kv", "get", Answering("m")),
       "'get' already handled by plugin"},
      {"unregister with empty argument", unregister_module("module.m", "actions.v1.core", ""),
       "moduleID, exchangeName, and methodTopic cannot be empty"},
      {"plugin id empty", plugin("", "x.v1.y", "m", false),
       "pluginID and exchangeName cannot be empty"},
      {"plugin exchange empty", plugin("db.aaaa1111", "", "", true),
       "pluginID and exchangeName cannot be empty"},
      {"wildcard where modules serve methods", plugin("db.aaaa1111", "actions.v1.core", "", true),
       "cannot register wildcard handler for exchange 'actions.v1.core' because internal modules "
       "are handling methods on this exchange"},
      {"wildcard on a module's own exchange", plugin("db.aaaa1111", "agent.v1.control", "", true),
       "cannot register wildcard handler for exchange 'agent.v1.control' because internal "
       "modules are handling methods on this exchange"},
      {"wildcard held by another plugin", plugin("db.aaaa1111", "api.v1.rpc", "", true),
       "wildcard handler for exchange 'api.v1.rpc' is already registered to plugin "
       "'gw.bbbb2222'"},
      {"method without topic", plugin("db.aaaa1111", "x.v1.y", "", false),
       "methodTopic cannot be empty for non-wildcard handler"},
      {"method a module serves", plugin("db.aaaa1111", "actions.v1.core", "discover", false),
       "'discover' already handled by module"},
      {"method on a module's own exchange",
       plugin("db.aaaa1111", "agent.v1.control", "stop", false),
       "'stop' already handled by module"},
      {"method under another plugin's wildcard", plugin("db.aaaa1111", "api.v1.rpc", "m", false),
       "exchange 'api.v1.rpc' wildcard exists (gw.bbbb2222)"},
      {"method another plugin serves", plugin("gw.bbbb2222", "database.v1.kv", "get", false),
       "'get' already handled by 'db.aaaa1111'"},
  };
  for (const auto& c : cases) {
    auto result = c.call();
    ASSERT_FALSE(result) << c.name;
    // The whole text is compared, so rewording an error in the manager means changing it here as
    // well. The case name says which entry failed.
    EXPECT_EQ(result.error().Message(), c.error) << c.name;
  }

  // Nothing the refusals touched changed: the owners still serve, and the module's own handler
  // of "agent.v1.control" was never replaced.
  AttachPlugin("db.aaaa1111", AnswerWith("db"));
  // Streams are attached only now: the refusals needed registrations alone, but a plugin has to
  // have a stream to answer the requests below.
  AttachPlugin("gw.bbbb2222", AnswerWith("gw"));
  EXPECT_EQ(bus_->Dispatch("actions.v1.core", "discover").payload, "module");
  // Nobody serves "other", and the wildcard that "db.aaaa1111" asked for on this exchange was
  // refused. Had it left an entry behind, this request would be answered with "db".
  EXPECT_EQ(bus_->Dispatch("actions.v1.core", "other").error->Message(),
            "no registered module or plugin handler found for exchange='actions.v1.core' "
            "method='other'");
  EXPECT_EQ(bus_->Dispatch("database.v1.kv", "get").payload, "db");
  EXPECT_EQ(bus_->Dispatch("api.v1.rpc", "m").payload, "gw");
  EXPECT_EQ(bus_->Dispatch("agent.v1.control", "stop").payload, "agent-control");
  // The one call is the test's own Serve above; a second would mean that the manager had put its
  // routing over the module's handler.
  EXPECT_EQ(bus_->ServeCalls("agent.v1.control"), 1);
  // The cases on "x.v1.y" fail on an empty argument or a missing handler, so they must be turned
  // down before the bus is asked to serve anything.
  EXPECT_EQ(bus_->ServeCalls("x.v1.y"), 0);
}

// "<name>.v1.control" carries what the agent asks of plugin <name>, its on-demand actions among
// them: no other plugin may serve any of it, whether the owner runs or not.
TEST_F(RpcManagerRoutingTest, APluginsControlExchangeIsServedOnlyByThatPlugin) {
  struct Case {
    std::string plugin_id;
    std::string method;
    bool wildcard;
  };
  // The owner has not registered yet, so these refusals rest on the exchange's name alone. The
  // part of the plugin id before the dot has to equal "victim", and an id without a dot does not
  // match either.
  const std::vector<Case> refused = {
      {"hostile.cccc3333", "", true},
      {"hostile.cccc3333", "run_action", false},
      // A name that only begins like the owner's is another plugin.
      {"victim2.cccc3333", "", true},
      {"malformed", "", true},
  };
  for (const auto& c : refused) {
    auto result =
        manager_->RegisterPluginHandler(c.plugin_id, "victim.v1.control", c.method, c.wildcard);
    ASSERT_FALSE(result) << c.plugin_id;
    // Callers can tell this refusal by its error value without reading the text, so both are
    // checked.
    EXPECT_TRUE(base::Is(result.error(), core::ErrHandlerPermissionDenied));
    EXPECT_EQ(result.error().Message(),
              "permission denied: exchange 'victim.v1.control' is served only by plugin 'victim'");
  }
  EXPECT_EQ(bus_->ServeCalls("victim.v1.control"), 0) << "a refusal serves nothing";

  AttachPlugin("victim.aaaa1111", AnswerWith("victim"));
  // "victim.aaaa1111" has the name "victim", which matches the first part of "victim.v1.control".
  // The instance part after the dot plays no role in the permission.
  ASSERT_TRUE(manager_->RegisterPluginHandler("victim.aaaa1111", "victim.v1.control", "", true));
  EXPECT_EQ(bus_->Dispatch("victim.v1.control", "run_action").payload, "victim");
  // Other exchanges stay open to whoever registers first.
  EXPECT_TRUE(manager_->RegisterPluginHandler("hostile.cccc3333", "victim.v1.other", "", true));
}

// Only one instance of a plugin runs at a time: what an earlier instance still holds was left
// behind, and the plugin's new instance takes it back instead of being locked out for good.
TEST_F(RpcManagerRoutingTest, ANewInstanceTakesBackWhatAnEarlierOneLeft) {
  // The earlier instance leaves three entries of different kinds: a wildcard on its control
  // exchange, a method on an exchange of its own, and a method on an exchange shared with another
  // plugin. The takeover has to find them all.
  ASSERT_TRUE(manager_->RegisterPluginHandler("victim.old11111", "victim.v1.control", "", true));
  ASSERT_TRUE(manager_->RegisterPluginHandler("victim.old11111", "victim.v1.data", "get", false));
  ASSERT_TRUE(manager_->RegisterPluginHandler("victim.old11111", "shared.v1.x", "put", false));
  ASSERT_TRUE(manager_->RegisterPluginHandler("db.aaaa1111", "shared.v1.x", "get", false));
  AttachPlugin("victim.new22222", AnswerWith("new"));
  AttachPlugin("db.aaaa1111", AnswerWith("db"));

  // The new instance asks for one exchange only, yet this single call clears the earlier
  // instance's entries everywhere. The name before the dot ties the two ids together.
  ASSERT_TRUE(manager_->RegisterPluginHandler("victim.new22222", "victim.v1.control", "", true));
  EXPECT_EQ(bus_->Dispatch("victim.v1.control", "run_action").payload, "new");
  // Every entry of the earlier instance went with it; another plugin's stayed.
  EXPECT_TRUE(bus_->Dispatch("victim.v1.data", "get").error);
  // "put" is dropped and not handed on: the new instance has to register again for whatever else
  // it wants to serve.
  EXPECT_TRUE(bus_->Dispatch("shared.v1.x", "put").error);
  EXPECT_EQ(bus_->Dispatch("shared.v1.x", "get").payload, "db");
  // Three entries were removed but one record is written, so the takeover is logged once for the
  // instance and not once for each entry.
  EXPECT_EQ(Logged("plugin handlers of an earlier instance replaced").size(), 1u);

  // Another plugin's entries are never taken over.
  auto refused = manager_->RegisterPluginHandler("victim.new22222", "shared.v1.x", "get", false);
  // "victim" and "db" are different names, so the usual rule holds and whoever registered the
  // method first keeps it.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "'get' already handled by 'db.aaaa1111'");
}

TEST_F(RpcManagerRoutingTest, ModuleHandlerGetsTheRequestAndItsReplyPassesUnchanged) {
  base::Error failure("quota exceeded");
  std::vector<std::string> seen;
  // The handler returns a payload, metadata and an error together, so that a change to any of the
  // three on the way back would show.
  ASSERT_TRUE(manager_->RegisterModuleHandler(
      "module.m", "actions.v1.core", "reserve",
      [&](const std::string& exchange, const std::string& method, const std::string& source,
          const core::Metadata& metadata, const std::string& payload) {
        // The request below sends only "k"; "__rpc_method" is added before the handler runs and
        // repeats the method. The at() calls would throw if either were missing.
        seen = {exchange, method, source, metadata.at("__rpc_method"), metadata.at("k"), payload};
        return core::RpcReply{"partial", {{"__rpc_error_source", "quota"}, {"k", "v"}}, failure};
      }));
  core::RpcReply reply =
      bus_->Dispatch("actions.v1.core", "reserve", "plugin.x", {{"k", "in"}}, "body");
  EXPECT_THAT(seen, ElementsAre("actions.v1.core", "reserve", "plugin.x", "reserve", "in", "body"));
  EXPECT_EQ(reply.payload, "partial");
  // Exactly these two entries: the handler's own "__rpc_error_source" stays as it was, and nothing
  // is added beside it.
  EXPECT_THAT(reply.metadata, ElementsAre(Pair("__rpc_error_source", "quota"), Pair("k", "v")));
  ASSERT_TRUE(reply.error);
  // SameAs asks for the very same error, not one with equal text, so wrapping it on the way would
  // fail here.
  EXPECT_TRUE(reply.error->SameAs(failure));
}

TEST_F(RpcManagerRoutingTest, ExchangeIsHandedBackWithItsLastHandlerAndServedAgainWithTheNext) {
  ASSERT_TRUE(manager_->RegisterModuleHandler("module.m", "actions.v1.core", "a", Answering("1")));
  ASSERT_TRUE(manager_->RegisterModuleHandler("module.m", "actions.v1.core", "b", Answering("2")));
  // Registering a module method again replaces its handler and is not refused, so "a" answers "3"
  // from here on and no longer "1".
  ASSERT_TRUE(manager_->RegisterModuleHandler("module.m", "actions.v1.core", "a", Answering("3")));
  EXPECT_EQ(bus_->Dispatch("actions.v1.core", "a").payload, "3");
  // The module id is only a label: another id removes the handler too.
  ASSERT_TRUE(manager_->UnregisterModuleHandler("module.other", "actions.v1.core", "a"));
  // A method left on the exchange keeps it served; the one gone is the manager's to answer.
  core::RpcReply reply = bus_->Dispatch("actions.v1.core", "a");
  EXPECT_EQ(ErrorText(reply),
            "no registered module or plugin handler found for exchange='actions.v1.core' "
            "method='a'");
  // The origin "internal" tells the requester that the failure came from the manager itself and
  // not from a handler that ran.
  EXPECT_EQ(Origin(reply), "internal");
  EXPECT_TRUE(reply.payload.empty());
  EXPECT_EQ(Logged("rpc handler unavailable").size(), 1u);

  // "b" is the last method left, since "a" went above, so this call also takes the exchange off
  // the bus.
  ASSERT_TRUE(manager_->UnregisterModuleHandler("module.m", "actions.v1.core", "b"));
  EXPECT_FALSE(bus_->HasReplyHandler("actions.v1.core"));
  // This text is the bus's own and differs from the manager's "no registered" text above, which
  // shows that the request no longer reaches the manager.
  EXPECT_EQ(ErrorText(bus_->Dispatch("actions.v1.core", "b")),
            "no handler registered for exchange 'actions.v1.core'");

  // With the module gone, a plugin may take the whole exchange, which the bus serves again.
  ASSERT_TRUE(manager_->RegisterPluginHandler("db.aaaa1111", "actions.v1.core", "", true));
  // The first Serve came with the first registration of "a", and the second comes with this
  // wildcard. Adding "b" and replacing "a" caused none, as the exchange was already served.
  EXPECT_EQ(bus_->ServeCalls("actions.v1.core"), 2);
  EXPECT_TRUE(bus_->HasReplyHandler("actions.v1.core"));
}

// When the bus refuses an exchange, the two kinds of registration end differently: a module's
// handler is taken out again, while a plugin's entry remains. Both calls still report the failure.
TEST_F(RpcManagerRoutingTest, BusRefusingToServe) {
  base::Error refusal("invalid exchange name format");
  bus_->Refuse("bad.v1.x", refusal);

  auto module = manager_->RegisterModuleHandler("module.m", "bad.v1.x", "a", Answering("m"));
  ASSERT_FALSE(module);
  EXPECT_EQ(module.error().Message(),
            "failed to start bus listener for exchange 'bad.v1.x': invalid exchange name format");
  // The manager puts its own text in front but keeps the bus's error inside, so a caller can still
  // recognise the cause.
  EXPECT_TRUE(base::Is(module.error(), refusal));
  // The handler was taken back: a plugin may serve the method.
  EXPECT_EQ(manager_->HandleBusRequest("bad.v1.x", "a", "c", {}, "").error->Message(),
            "no registered module or plugin handler found for exchange='bad.v1.x' method='a'");

  // The same method is free for a plugin, as the module's failed registration left nothing. The
  // error has different opening words here but wraps the same refusal.
  auto plugin = manager_->RegisterPluginHandler("db.aaaa1111", "bad.v1.x", "a", false);
  ASSERT_FALSE(plugin);
  EXPECT_EQ(
      plugin.error().Message(),
      "failed to setup RPC bus service for exchange 'bad.v1.x': invalid exchange name format");
  EXPECT_TRUE(base::Is(plugin.error(), refusal));
  // The plugin's entry stays; its next registration serves the exchange.
  EXPECT_FALSE(manager_->RegisterModuleHandler("module.m", "bad.v1.x", "a", Answering("m")));
  bus_->Accept("bad.v1.x");
  // An entry the plugin already holds does not end the call early: the manager sees that the
  // exchange is not served and asks the bus again. Without that, the plugin would stay unreachable
  // after one refusal.
  ASSERT_TRUE(manager_->RegisterPluginHandler("db.aaaa1111", "bad.v1.x", "a", false));
  AttachPlugin("db.aaaa1111", AnswerWith("db"));
  EXPECT_EQ(bus_->Dispatch("bad.v1.x", "a").payload, "db");
}

// Two plugins share "database.v1.kv" and one of them also holds a wildcard elsewhere, so removal
// has to pick entries by plugin id and not by exchange.
TEST_F(RpcManagerRoutingTest, UnregisterPluginHandlerDropsOnlyThatPluginsEntries) {
  ASSERT_TRUE(manager_->RegisterPluginHandler("db.aaaa1111", "database.v1.kv", "get", false));
  ASSERT_TRUE(manager_->RegisterPluginHandler("db.aaaa1111", "database.v1.config", "", true));
  ASSERT_TRUE(manager_->RegisterPluginHandler("gw.bbbb2222", "database.v1.kv", "put", false));
  AttachPlugin("db.aaaa1111", AnswerWith("db"));
  AttachPlugin("gw.bbbb2222", AnswerWith("gw"));

  // An id that registered nothing is no error and disturbs nobody, though the call is still logged
  // like any other.
  manager_->UnregisterPluginHandler("nobody.cccc3333");
  EXPECT_EQ(bus_->Dispatch("database.v1.kv", "get").payload, "db");
  manager_->UnregisterPluginHandler("db.aaaa1111");

  // One record for each call, in call order, with exactly these attributes; nothing tells the
  // unknown id apart from the known one.
  EXPECT_THAT(
      Logged("unregistered plugin handlers"),
      ElementsAre(ElementsAre("plugin_id=nobody.cccc3333", "component=agent-core:rpc-manager"),
                  ElementsAre("plugin_id=db.aaaa1111", "component=agent-core:rpc-manager")));
  EXPECT_TRUE(bus_->Dispatch("database.v1.kv", "get").error);
  EXPECT_TRUE(bus_->Dispatch("database.v1.config", "read").error);
  // "put" belongs to the other plugin, so the shared exchange stays served although "get" on it is
  // gone.
  EXPECT_EQ(bus_->Dispatch("database.v1.kv", "put").payload, "gw");
  // Freed methods and wildcards can be taken by another plugin.
  EXPECT_TRUE(manager_->RegisterPluginHandler("gw.bbbb2222", "database.v1.kv", "get", false));
  EXPECT_TRUE(manager_->RegisterPluginHandler("gw.bbbb2222", "database.v1.config", "", true));
}

// A registered entry without a stream gets an error of its own that names the plugin, so it can be
// told apart from a method nobody registered.
TEST_F(RpcManagerRoutingTest, PluginHandlerWithoutStream) {
  ASSERT_TRUE(manager_->RegisterPluginHandler("db.aaaa1111", "database.v1.kv", "get", false));
  core::RpcReply reply = bus_->Dispatch("database.v1.kv", "get");
  EXPECT_EQ(ErrorText(reply),
            "plugin handler exists but no active gRPC stream found: exchange='database.v1.kv' "
            "method='get' plugin='db.aaaa1111'");
  // The origin is the only metadata on a reply the manager makes up itself.
  EXPECT_THAT(reply.metadata, ElementsAre(Pair("__rpc_error_source", "internal")));
  EXPECT_EQ(Logged("plugin rpc stream unavailable").size(), 1u);
}

// A plugin that asks again and again for what nobody serves is reported by its host service, a
// few records at a time; the manager's own records of it stay at DEBUG. The agent's own
// requesters still hear of it at ERROR.
TEST_F(RpcManagerRoutingTest, APluginsFailedRequestsAreNotTheManagersErrors) {
  ASSERT_TRUE(manager_->RegisterModuleHandler("module.m", "actions.v1.core", "a", Answering("m")));
  ASSERT_TRUE(manager_->RegisterPluginHandler("db.aaaa1111", "database.v1.kv", "get", false));
  // Each round fails in both ways, with a method nobody serves and with a plugin that has no
  // stream, so three rounds leave six records.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(bus_->Dispatch("actions.v1.core", "nothing", "hostile.cccc3333").error);
    EXPECT_TRUE(bus_->Dispatch("database.v1.kv", "get", "hostile.cccc3333").error);
  }
  // The same failure as in the loop, with only the source changed. The level therefore depends on
  // who asks and not on what went wrong.
  EXPECT_TRUE(bus_->Dispatch("actions.v1.core", "nothing", "agent-core:scheduler").error);
  std::vector<logging::Level> levels;
  for (const auto& record : records_->Records()) {
    // Only the two failure messages count; other records, such as those of the registrations,
    // would upset the expected list.
    if (record.message == "rpc handler unavailable" ||
        record.message == "plugin rpc stream unavailable") {
      levels.push_back(record.level);
    }
  }
  // Six DEBUG records from three rounds of two, then one ERROR for the agent's own request.
  // Comparing whole lists checks the order and the number as well as the levels.
  std::vector<logging::Level> expected(6, logging::kLevelDebug);
  expected.push_back(logging::kLevelError);
  EXPECT_EQ(levels, expected);
}

TEST_F(RpcManagerRoutingTest, BusRoutingOutlivingTheManagerFindsNoHandler) {
  ASSERT_TRUE(manager_->RegisterModuleHandler("module.m", "actions.v1.core", "a", Answering("m")));
  // The fixture's hold on the manager ends here, while the bus still has the routing it was given.
  // That routing must notice that the manager is gone instead of calling into it.
  manager_.reset();
  core::RpcReply reply = bus_->Dispatch("actions.v1.core", "a");
  // The text is the manager's and not the bus's "no handler registered", so the request still went
  // through the routing left on the bus. A requester sees the same error as for a method that was
  // never registered.
  EXPECT_EQ(ErrorText(reply),
            "no registered module or plugin handler found for exchange='actions.v1.core' "
            "method='a'");
  EXPECT_EQ(Origin(reply), "internal");
}

}  // namespace
}  // namespace belmoric::rpc
