/*
 * Drives a Controller through start-up, shutdown and their failure paths, with fakes in place of
 * the real modules and the RPC manager. The fakes write to one shared event log, so a test can
 * compare the exact interleaving of module starts, handler registrations and stops. The fixture
 * fills a registry in kStartOrder and swaps the default logger for a recorder, which makes log
 * messages checkable too. A test registers the modules, sets faults on the fakes, then makes and
 * starts the controller; clearing the log between phases keeps each expected list to one phase.
 * The last two tests need no fixture and check the controller's factory and the registry alone.
 */
#include "internal/module/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/core/exchanges.h"
#include "internal/logging/logger.h"
#include "internal/logging/test_support.h"
#include "internal/module/registry.h"
#include "proto/plugin/plugin.pb.h"

namespace belmoric::module {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// What the fakes did, in order.
class EventLog {
 public:
  void Add(std::string event) {
    base::MutexLock lock(mu_);
    events_.push_back(std::move(event));
  }
  // Returns a copy made under the lock, so a caller can walk the result while later events are
  // added or the log is cleared.
  std::vector<std::string> Events() const {
    base::MutexLock lock(mu_);
    return events_;
  }
  void Clear() {
    base::MutexLock lock(mu_);
    events_.clear();
  }

 private:
  // Mutable because Events is const and still has to take the lock.
  mutable base::Mutex mu_;
  std::vector<std::string> events_;
};

// Logs its starts and stops and fails on demand. A test sets the public fields after registering
// the module and before the call they affect; an empty error string means success.
class FakeModule : public Module {
 public:
  FakeModule(std::string name, EventLog& log) : name_(std::move(name)), log_(log) {}

  std::string Name() const override { return name_; }
  // The event is logged before the hook and the error check, so a failing start still shows as
  // "start ..." in the log. The text uses the name passed in, while Stop uses the stored one, so a
  // controller passing a wrong name would break the expected lists.
  base::Result<> Start(const base::Context&, const std::string& name,
                       std::shared_ptr<core::MessageBus>,
                       std::shared_ptr<const core::AgentConfigInterface>,
                       std::shared_ptr<core::RpcManagerInterface> rpc) override {
    // The expected lists hold the plain "start <name>", so a controller that handed a module a
    // null RPC manager would fail them through this suffix.
    log_.Add("start " + name + (rpc ? "" : " without rpc manager"));
    // Runs inside Start, which lets a test act while this module is still under way, such as
    // cancelling the start context.
    if (on_start) on_start();
    if (!start_error.empty()) return base::Fail(base::Error(start_error));
    return {};
  }
  base::Result<> Stop() override {
    log_.Add("stop " + name_);
    // Checked after logging, so a stop that fails still counts as attempted.
    if (!stop_error.empty()) return base::Fail(base::Error(stop_error));
    return {};
  }

  std::string start_error;
  std::string stop_error;
  std::function<void()> on_start;

 protected:
  const std::string name_;
  // Held by reference: the log has to outlive every module that writes to it.
  EventLog& log_;
};

// A fake module that also offers RPC handlers. Start and Stop are inherited, so its own events
// look like those of a plain module and the handler events come from the RPC manager.
class FakeProvider final : public FakeModule, public RpcHandlerProvider {
 public:
  FakeProvider(std::string name, EventLog& log, std::vector<std::string> methods)
      : FakeModule(std::move(name), log), methods_(std::move(methods)) {}

  // Builds a new table on each call. The inner map sorts by method name, so walking it gives
  // prepare, query, restore whatever the order in methods_; the expected register and unregister
  // events follow that order.
  RpcHandlerTable GetRpcHandlers() override {
    RpcHandlerTable table;
    for (const std::string& method : methods_) {
      // Captures the method name by value, so the handler stays usable after the table and the
      // provider are gone. It must also be non-empty, since the fake RPC manager refuses an empty
      // function.
      table[std::string(core::kActionsExchange)][method] =
          [method](const std::string&, const std::string&, const std::string&,
                   const core::Metadata&, const std::string&) {
            core::RpcReply reply;
            reply.payload = method;
            return reply;
          };
    }
    return table;
  }

 private:
  const std::vector<std::string> methods_;
};

// The two starts log different texts, "plain start ..." and "start ... version ...", so the
// expected event shows both that the versioned start was chosen and which version it received.
class FakeConfigModule final : public ConfigModule {
 public:
  explicit FakeConfigModule(EventLog& log) : log_(log) {}

  std::string Name() const override { return std::string(kConfigModuleName); }
  base::Result<> SetPluginVersion(const std::string&, const std::string&) override { return {}; }
  base::Result<> Start(const base::Context&, const std::string& name,
                       std::shared_ptr<core::MessageBus>,
                       std::shared_ptr<const core::AgentConfigInterface>,
                       std::shared_ptr<core::RpcManagerInterface>) override {
    log_.Add("plain start " + name);
    return {};
  }
  base::Result<> StartWithVersion(const base::Context&, const std::string& name,
                                  std::shared_ptr<core::MessageBus>,
                                  std::shared_ptr<const core::AgentConfigInterface>,
                                  std::shared_ptr<core::RpcManagerInterface>,
                                  const std::string& version) override {
    log_.Add("start " + name + " version " + version);
    return {};
  }
  base::Result<> Stop() override {
    log_.Add("stop " + Name());
    return {};
  }

 private:
  EventLog& log_;
};

// Records module handler registrations; refuses the one method it is told to.
class FakeRpcManager final : public core::RpcManagerInterface {
 public:
  explicit FakeRpcManager(EventLog& log) : log_(log) {}

  core::RpcReply HandleBusRequest(const std::string&, const std::string&, const std::string&,
                                  const core::Metadata&, const std::string&) override {
    return {};
  }
  void HandlePluginResponse(const std::string&, ::plugin::v1::RpcCall) override {}
  base::Result<> RegisterModuleHandler(const std::string& module_id, const std::string& exchange,
                                       const std::string& method,
                                       core::RpcHandlerFunc handler) override {
    // Both refusals return before the logging below, so a refused registration leaves no
    // "register" event.
    if (method == refuse_method) return base::Fail(base::Error("'" + method + "' taken"));
    if (!handler) return base::Fail(base::Error("handler function cannot be nil"));
    log_.Add("register " + module_id + " " + exchange + " " + method);
    return {};
  }
  base::Result<> RegisterPluginHandler(const std::string&, const std::string&, const std::string&,
                                       bool) override {
    return {};
  }
  std::shared_ptr<core::PluginStreamHandle> RegisterPluginStream(
      const std::string&, std::shared_ptr<core::PluginRpcStream>) override {
    return nullptr;
  }
  void SetPluginStopReason(const std::string&, const std::string&) override {}
  // Logs each call without checking that the method was registered. That makes it visible when a
  // rollback also removes entries that were never added.
  base::Result<> UnregisterModuleHandler(const std::string& module_id, const std::string& exchange,
                                         const std::string& method) override {
    log_.Add("unregister " + module_id + " " + exchange + " " + method);
    return {};
  }
  void UnregisterPluginHandler(const std::string&) override {}
  std::size_t PluginHandlerCount(const std::string&) const override { return 0; }
  bool UnregisterPluginStream(const std::string&, std::uint64_t) override { return false; }

  std::string refuse_method;

 private:
  EventLog& log_;
};

// The ids under which the providers' handlers are registered: "module." in front of the module's
// name.
constexpr char kRuntime[] = "module.agent-core:plugin-runtime";
constexpr char kManager[] = "module.agent-core:plugin-manager";

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::SetDefault(logging::Logger(records_)); }
  void TearDown() override { logging::SetDefault(previous_); }

  // Registers all ten modules, the two providers with their handlers, except the names given.
  void RegisterModules(const std::set<std::string>& missing = {}) {
    for (std::string_view entry : kStartOrder) {
      std::string name(entry);
      // Leaves a gap in the registry while the controller still works through the full
      // kStartOrder, which is how a missing required module is simulated.
      if (missing.contains(name)) continue;
      ModulePtr module;
      if (name == kConfigModuleName) {
        module = std::make_shared<FakeConfigModule>(log_);
      } else if (name == "agent-core:plugin-manager") {
        module = std::make_shared<FakeProvider>(
            name, log_, std::vector<std::string>{"discover_plugin_updates"});
      } else if (name == "agent-core:plugin-runtime") {
        module = std::make_shared<FakeProvider>(
            name, log_,
            std::vector<std::string>{"prepare_host_transition", "query_host_transition",
                                     "restore_host_transition"});
      } else {
        module = std::make_shared<FakeModule>(name, log_);
      }
      // The map and the registry share the same object, so a fault set through Fake is seen by the
      // controller.
      modules_[name] = module;
      // ASSERT_TRUE returns from this function only; the calling test carries on after a failed
      // registration.
      ASSERT_TRUE(registry_.Register(module));
    }
  }

  // Needs RegisterModules first: at() throws for a name that was not registered. The cast throws
  // for the config module, whose fake is not a FakeModule.
  FakeModule& Fake(const std::string& name) {
    return dynamic_cast<FakeModule&>(*modules_.at(name));
  }

  std::unique_ptr<Controller> MakeController() {
    // This version string is the one the config module's start event must show.
    auto controller = NewController(nullptr, rpc_, nullptr, "0.51.0.0", registry_);
    // EXPECT rather than ASSERT, because the fatal gtest macros need a function that returns void.
    EXPECT_TRUE(controller);
    return std::move(*controller);
  }

  // Only the message texts; a test that needs attributes reads records_ itself.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& record : records_->Records())
      messages.push_back(record.message);
    return messages;
  }

  static std::vector<std::string> Starts(std::initializer_list<std::string_view> names) {
    std::vector<std::string> events;
    for (std::string_view name : names)
      events.push_back("start " + std::string(name));
    return events;
  }

  // Declared first so that it is destroyed last: the modules and the RPC manager below keep
  // references to it, and the initialiser of rpc_ already uses it.
  EventLog log_;
  Registry registry_;
  std::map<std::string, ModulePtr> modules_;
  std::shared_ptr<FakeRpcManager> rpc_ = std::make_shared<FakeRpcManager>(log_);
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  // Captured while the fixture is constructed, which gtest does before SetUp, so it holds the
  // logger that was in place before the recorder.
  logging::Logger previous_ = logging::Default();
};

TEST_F(ControllerTest, StartsInStartOrderRegistersHandlersAndStopsInStopOrder) {
  RegisterModules();
  auto controller = MakeController();

  ASSERT_TRUE(controller->StartModules(base::Context::Background()));
  // A provider's handlers are registered right after its own start and before the next module
  // starts.
  EXPECT_THAT(
      log_.Events(),
      ElementsAre(
          "start agent-core:config-module version 0.51.0.0", "start agent-core:logging-config",
          "start agent-core:plugin-manager",
          std::string("register ") + kManager + " actions.v1.core " + "discover_plugin_updates",
          "start agent-core:agent-control", "start agent-core:streams-controller",
          "start agent-core:plugin-runtime",
          std::string("register ") + kRuntime + " actions.v1.core prepare_host_transition",
          std::string("register ") + kRuntime + " actions.v1.core query_host_transition",
          std::string("register ") + kRuntime + " actions.v1.core restore_host_transition",
          "start agent-core:signal-relay", "start agent-core:scheduler",
          "start agent-core:agent-config", "start agent-core:power-events"));

  log_.Clear();
  controller->StopModules();
  // Not an exact mirror of the start order: plugin-runtime starts before signal-relay and also
  // stops before it. For a provider the handlers go first, so requests are no longer routed to a
  // module that is stopping.
  EXPECT_THAT(
      log_.Events(),
      ElementsAre(
          "stop agent-core:power-events", "stop agent-core:agent-config",
          "stop agent-core:scheduler",
          std::string("unregister ") + kRuntime + " actions.v1.core prepare_host_transition",
          std::string("unregister ") + kRuntime + " actions.v1.core query_host_transition",
          std::string("unregister ") + kRuntime + " actions.v1.core restore_host_transition",
          "stop agent-core:plugin-runtime", "stop agent-core:signal-relay",
          "stop agent-core:streams-controller", "stop agent-core:agent-control",
          std::string("unregister ") + kManager + " actions.v1.core discover_plugin_updates",
          "stop agent-core:plugin-manager", "stop agent-core:logging-config",
          "stop agent-core:config-module"));
}

TEST_F(ControllerTest, FailedStartRollsBackEarlierModulesInReverse) {
  RegisterModules();
  // Fourth in the start order, so three modules are running when it fails and six are never
  // reached.
  Fake("agent-core:agent-control").start_error = "port busy";
  auto controller = MakeController();

  auto started = controller->StartModules(base::Context::Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(),
            "failed to start module agent-core:agent-control: port busy");
  // The failed module has a start event but no stop event, as its own Start is expected to have
  // left nothing running. The three before it are stopped in reverse, with plugin-manager's
  // handler removed ahead of its stop.
  EXPECT_THAT(
      log_.Events(),
      ElementsAre(
          "start agent-core:config-module version 0.51.0.0", "start agent-core:logging-config",
          "start agent-core:plugin-manager",
          std::string("register ") + kManager + " actions.v1.core discover_plugin_updates",
          "start agent-core:agent-control",
          std::string("unregister ") + kManager + " actions.v1.core discover_plugin_updates",
          "stop agent-core:plugin-manager", "stop agent-core:logging-config",
          "stop agent-core:config-module"));

  // Nothing is left to stop: the failed module was never entered as active.
  log_.Clear();
  controller->StopModules();
  EXPECT_THAT(log_.Events(), IsEmpty());
}

// A stop signal during start-up cancels the context: the module under way finishes its start, no
// further module starts, and those started stay for the caller's StopModules.
TEST_F(ControllerTest, ACancelledContextStartsNoFurtherModule) {
  RegisterModules();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is cancelled from within the fourth module's Start, which then still returns
  // success.
  Fake("agent-core:agent-control").on_start = cancel;
  auto controller = MakeController();

  auto started = controller->StartModules(ctx);
  ASSERT_FALSE(started);
  // The cause must survive the added text, so that a caller can tell a cancellation from a real
  // failure.
  EXPECT_TRUE(base::Is(started.error(), base::ErrCanceled));
  EXPECT_EQ(started.error().Message(),
            "module start-up cancelled before agent-core:streams-controller: context canceled");
  // The last event being a start shows two things: streams-controller was not started, and no
  // rollback ran.
  EXPECT_EQ(log_.Events().back(), "start agent-core:agent-control");

  log_.Clear();
  controller->StopModules();
  // Unlike after a failed start, agent-control is stopped here too, because its start succeeded
  // and it was entered as active.
  EXPECT_THAT(log_.Events(),
              ElementsAre("stop agent-core:agent-control",
                          std::string("unregister ") + kManager +
                              " actions.v1.core discover_plugin_updates",
                          "stop agent-core:plugin-manager", "stop agent-core:logging-config",
                          "stop agent-core:config-module"));
}

TEST_F(ControllerTest, RefusedHandlerUnregistersAllOfProviderStopsItAndRollsBack) {
  RegisterModules();
  // Second of plugin-runtime's three methods in sorted order, so one registration succeeds before
  // the refusal and one is never tried.
  rpc_->refuse_method = "query_host_transition";
  auto controller = MakeController();

  auto started = controller->StartModules(base::Context::Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(),
            "failed to register RPC handler for module='agent-core:plugin-runtime' "
            "exchange='actions.v1.core' method='query_host_transition': "
            "'query_host_transition' taken");

  // Kept in a local because Events returns a fresh copy each time; iterators from two calls would
  // belong to different vectors.
  std::vector<std::string> events = log_.Events();
  auto from = std::find(events.begin(), events.end(), "start agent-core:plugin-runtime");
  ASSERT_NE(from, events.end());
  // The provider itself is stopped although its Start succeeded, since it cannot serve without its
  // handlers. The earlier modules then follow in reverse.
  EXPECT_THAT(
      std::vector<std::string>(from, events.end()),
      ElementsAre(
          "start agent-core:plugin-runtime",
          std::string("register ") + kRuntime + " actions.v1.core prepare_host_transition",
          // The whole table is walked back, the never-registered entries too.
          std::string("unregister ") + kRuntime + " actions.v1.core prepare_host_transition",
          std::string("unregister ") + kRuntime + " actions.v1.core query_host_transition",
          std::string("unregister ") + kRuntime + " actions.v1.core restore_host_transition",
          "stop agent-core:plugin-runtime", "stop agent-core:streams-controller",
          "stop agent-core:agent-control",
          std::string("unregister ") + kManager + " actions.v1.core discover_plugin_updates",
          "stop agent-core:plugin-manager", "stop agent-core:logging-config",
          "stop agent-core:config-module"));
  // The refusal is logged as well as returned.
  EXPECT_THAT(Messages(), ::testing::Contains("failed to register rpc handler"));
}

TEST_F(ControllerTest, MissingModuleEndsStartWithoutRollback) {
  RegisterModules({"agent-core:agent-control"});
  auto controller = MakeController();

  auto started = controller->StartModules(base::Context::Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "required module 'agent-core:agent-control' not registered");
  // The gap is noticed only when its turn comes, after three modules have started. No stop event
  // follows, in contrast to a module whose Start fails.
  EXPECT_THAT(log_.Events(),
              ElementsAre("start agent-core:config-module version 0.51.0.0",
                          "start agent-core:logging-config", "start agent-core:plugin-manager",
                          std::string("register ") + kManager +
                              " actions.v1.core discover_plugin_updates"));

  // The modules before it stayed active; shutdown stops exactly those.
  log_.Clear();
  controller->StopModules();
  EXPECT_THAT(log_.Events(),
              ElementsAre(std::string("unregister ") + kManager +
                              " actions.v1.core discover_plugin_updates",
                          "stop agent-core:plugin-manager", "stop agent-core:logging-config",
                          "stop agent-core:config-module"));
}

TEST_F(ControllerTest, ConfigModuleWithoutVersionedStartFails) {
  // Registered under the config module's name but not derived from ConfigModule, so the lookup
  // succeeds and the versioned start is what is lacking.
  auto plain = std::make_shared<FakeModule>(std::string(kConfigModuleName), log_);
  ASSERT_TRUE(registry_.Register(plain));
  auto controller = MakeController();

  auto started = controller->StartModules(base::Context::Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(),
            "failed to start module agent-core:config-module: module "
            "'agent-core:config-module' does not implement required StartWithVersion method");
  // An empty log shows that the controller does not fall back to the plain Start.
  EXPECT_THAT(log_.Events(), IsEmpty());
}

TEST_F(ControllerTest, FailingStopDoesNotKeepOthersRunningAndSecondStopFindsNothing) {
  RegisterModules();
  Fake("agent-core:scheduler").stop_error = "stuck";
  auto controller = MakeController();
  ASSERT_TRUE(controller->StartModules(base::Context::Background()));
  log_.Clear();

  controller->StopModules();
  std::vector<std::string> stops;
  for (const std::string& event : log_.Events()) {
    // Drops the "unregister" events and cuts the five characters of "stop ", so "stop
    // agent-core:scheduler" becomes "agent-core:scheduler" and can be compared with kStopOrder.
    if (event.starts_with("stop ")) stops.push_back(event.substr(5));
  }
  // The full order, scheduler included: its fake logs the stop before failing, and the modules
  // after it are still stopped.
  EXPECT_THAT(stops, ElementsAreArray(kStopOrder));
  EXPECT_THAT(Messages(), ::testing::Contains("failed to stop module"));

  log_.Clear();
  controller->StopModules();
  EXPECT_THAT(log_.Events(), IsEmpty());
  auto records = records_->Records();
  // Searched from the end, so that the record of the second stop is found rather than an earlier
  // one.
  auto last_count = std::find_if(records.rbegin(), records.rend(), [](const auto& record) {
    return record.message == "stopping modules";
  });
  ASSERT_NE(last_count, records.rend());
  auto count = std::find_if(last_count->attrs.begin(), last_count->attrs.end(),
                            [](const logging::Attr& attr) { return attr.key == "count"; });
  ASSERT_NE(count, last_count->attrs.end());
  // Also pins the attribute's type: the value is read through a pointer, and a null one ends the
  // test before it is dereferenced.
  const auto* value = count->value.As<std::uint64_t>();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 0u);
}

TEST_F(ControllerTest, SecondStartOnlyWarnsAboutActiveModules) {
  RegisterModules();
  auto controller = MakeController();
  ASSERT_TRUE(controller->StartModules(base::Context::Background()));
  log_.Clear();

  // Starting again is a success, not an error, and must leave the running modules untouched.
  ASSERT_TRUE(controller->StartModules(base::Context::Background()));
  EXPECT_THAT(log_.Events(), IsEmpty());
  auto messages = Messages();
  // One warning for each entry of kStartOrder, ten in all. The cast matches the signed type
  // std::count returns.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "duplicate module start ignored"),
            static_cast<std::ptrdiff_t>(kStartOrder.size()));
}

TEST(NewControllerTest, RequiresRpcManager) {
  Registry registry;
  // The missing RPC manager is reported by the factory, so no controller exists that could start a
  // module without one.
  auto controller = NewController(nullptr, nullptr, nullptr, "1.0", registry);
  ASSERT_FALSE(controller);
  EXPECT_EQ(controller.error().Message(), "Module Controller requires a valid RpcManager instance");
}

TEST(RegistryTest, RefusesEmptyAndDuplicateNames) {
  EventLog log;
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<FakeModule>("agent-core:x", log)));

  // A different object with the same name: the name decides what a duplicate is, not the pointer.
  auto duplicate = registry.Register(std::make_shared<FakeModule>("agent-core:x", log));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().Message(), "module already registered: agent-core:x");

  auto empty = registry.Register(std::make_shared<FakeModule>("", log));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "module name cannot be empty");

  // An unknown name gives an empty optional, which callers must check before dereferencing.
  EXPECT_FALSE(registry.Get("agent-core:y"));
  auto found = registry.Get("agent-core:x");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->Name(), "agent-core:x");
}

}  // namespace
}  // namespace belmoric::module
