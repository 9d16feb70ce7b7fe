/*
 * Waits for the database plugin's ready event, then builds the synchronisation engine on a bridge
 * to the bus and registers the four handlers with it. Frames arrive on the listener's task, which
 * runs processReadyEvent and from there either initializeSync or the catch-up of an engine already
 * recorded. Stop and the destructor run on other threads and meet that task through stopChan_ and
 * the fields under mu_, so start-up checks for a stop before it records the bridge and again
 * before it records the engine.
 */
#include "internal/modules/agent_config/agent_config_module.h"

#include <fmt/format.h>

#include <vector>

#include "internal/config/config.h"
#include "internal/configbridge/db_store.h"
#include "internal/configbridge/decode_bus_message.h"
#include "internal/configbridge/resume_sync.h"
#include "internal/core/exchanges.h"
#include "internal/modules/agent_config/lifecycle_handler.h"
#include "internal/modules/agent_config/plugins_handler.h"
#include "internal/modules/agent_config/power_events_handler.h"
#include "internal/modules/agent_config/runtime_handler.h"

namespace belmoric::agent_config {

namespace {

std::string DeclaredVersion() {
  // Read at each initialisation, not at Start. A version that is unset, empty or not a string,
  // such as the number 7, gives "0.0.0".
  const std::optional<config::Value> version = config::Get("agent.version");
  if (version && version->is_string() && !version->get<std::string>().empty()) {
    return version->get<std::string>();
  }
  return "0.0.0";
}

}  // namespace

AgentConfigModule::AgentConfigModule() : logger_(logging::NewModuleLogger(kModuleName)) {}

// Logs nothing: a module may be destroyed at exit, after the process's logger.
AgentConfigModule::~AgentConfigModule() {
  shutdown();
}

base::Result<> AgentConfigModule::Start(
    const base::Context& ctx, const std::string&, std::shared_ptr<core::MessageBus> bus,
    std::shared_ptr<const core::AgentConfigInterface> agent_config,
    std::shared_ptr<core::RpcManagerInterface>) {
  // The bus and the roster are set before the listener exists, since its callback reads them on
  // another task without a lock.
  msgBus_ = std::move(bus);
  if (agent_config) startRoster_ = agent_config->GetPlugins();
  logger_.Debug("starting agent-config module");
  // The listener sleeps until a frame, the context's end or Stop.
  auto listener = module::ListenForDatabaseReady(
      *msgBus_, kModuleName, ctx,
      [this](const bus::socket::Message& frame) { processReadyEvent(frame); }, logger_);
  if (!listener) return base::Fail(listener.error());
  listener_ = std::move(*listener);
  logger_.Debug(
      "agent-config module ready", "config_types",
      std::vector<std::string>{std::string(kPluginsType), std::string(kRuntimeType),
                               std::string(kPowerEventsType), std::string(kLifecycleType)});
  return {};
}

void AgentConfigModule::processReadyEvent(const bus::socket::Message& frame) {
  auto message = configbridge::DecodeBusMessage(frame);
  if (!message) {
    logging::LogDegradation(
        logger_, "database ready event rejected",
        "ready event did not match the configuration bridge envelope",
        "event was discarded; database readiness will be retried on the next event",
        "database ready event decode failure details", message.error());
    return;
  }
  if (!module::IsDatabaseReadyTopic(message->topic)) {
    logger_.Debug("ready event of another plugin ignored", "topic", message->topic);
    return;
  }
  // Copied out so that the catch-up runs without mu_; otherwise shutdown would wait for the lock
  // before it could close the bridge.
  std::shared_ptr<configsync::Manager> manager;
  {
    std::lock_guard lock(mu_);
    if (syncInitialized_) manager = configMgr_;
  }
  if (manager) {
    configbridge::CatchUpOnDatabaseReady(*manager, logger_, &stopChan_);
    return;
  }
  // Also reached after a failed registration, which leaves syncInitialized_ false: the next ready
  // event then builds a new engine.
  initializeSync();
}

void AgentConfigModule::initializeSync() {
  logger_.Debug("database is ready, initializing agent config sync");
  const std::string declared_version = DeclaredVersion();
  auto bridge = configbridge::CoreBus::NewCoreBus(msgBus_, std::string(kModuleName), logger_);
  {
    // Whichever side takes the lock first, the stop is noticed: either stopped_ is seen here and
    // no engine is built, or shutdown finds the bridge in busBridge_ and closes it.
    std::lock_guard lock(mu_);
    if (stopped_) return;
    busBridge_ = bridge;
  }
  auto store = configbridge::NewDBStore(msgBus_, std::string(kModuleName));
  auto manager = configsync::Manager::NewManager(bridge, store, store, logger_, declared_version);

  auto plugins = std::make_shared<PluginsHandler>(ProcessSettings(), startRoster_);
  // Captures copies of the bus and the logger instead of the module, so the callback does not
  // depend on the module's lifetime. A failed publish is only logged.
  plugins->OnApplied = [bus = msgBus_, logger = logger_] {
    if (auto published = bus->Publish(std::string(core::kPluginEventExchange), "autostart.changed",
                                      std::string(kModuleName), {}, std::string(kPluginsType));
        !published) {
      logger.Error("failed to publish autostart change event", "error", published.error());
    }
  };
  // The order counts: start-up declares and reads the types in the order of their registration.
  const std::shared_ptr<configsync::Handler> handlers[] = {
      plugins, std::make_shared<RuntimeHandler>(), std::make_shared<PowerEventsHandler>(),
      std::make_shared<LifecycleHandler>()};
  for (const auto& handler : handlers) {
    if (auto registered = manager->Register(handler); !registered) {
      logger_.Error("failed to register config handler", "config_type", handler->Type(), "error",
                    registered.error());
      closeBridgeBeingBuilt();
      return;
    }
  }
  // Called without mu_, as it waits for answers from the store and Stop must be able to take the
  // lock meanwhile.
  manager->Initialize(&stopChan_);

  std::lock_guard lock(mu_);
  // A stop may have come during Initialize. The signal closes before shutdown takes the lock, so
  // it is tested along with stopped_.
  if (stopped_ || stopChan_.IsClosed()) return;
  configMgr_ = manager;
  syncInitialized_ = true;
  logger_.Debug("agent config sync initialized", "declared_version", declared_version);
}

void AgentConfigModule::closeBridgeBeingBuilt() {
  std::shared_ptr<configbridge::CoreBus> bridge;
  {
    std::lock_guard lock(mu_);
    // Moved out, which empties the member, and closed after the lock is released, because Close
    // can wait for a push being handled.
    bridge = std::move(busBridge_);
  }
  if (bridge) bridge->Close();
}

base::Result<> AgentConfigModule::Stop() {
  // A second caller arriving during the first Stop waits here until that one has finished.
  std::call_once(stopOnce_, [this] {
    // Signalled before it is announced: a start-up that sees the announcement's effects (its
    // request cut short) also sees the stop, and does not finish initialising.
    stopChan_.Close();
    logger_.Info("stopping agent-config module");
    shutdown();
    logger_.Info("agent-config module stopped");
  });
  return {};
}

void AgentConfigModule::shutdown() {
  stopChan_.Close();
  std::shared_ptr<configbridge::CoreBus> bridge;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    bridge = busBridge_;
  }
  // Closing waits for a push being handled; the listener may still be starting the engine, which
  // the closed stop signal cuts short.
  if (bridge) bridge->Close();
  // Joins the listener's task, which may itself need mu_ to finish start-up; joining under the
  // lock would deadlock.
  if (listener_) listener_->Stop();
}

}  // namespace belmoric::agent_config
