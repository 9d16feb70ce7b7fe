/*
 * Loads the persisted log levels whenever the database plugin reports ready, applies them to the
 * process's logging and announces whether trace logging is on. A frame passes from the listener to
 * handleReadyEvent, then to loadPersistedConfig, which reads, decodes and validates the document
 * before ApplyLogLevelsConfig changes a level. broadcastLoggingChangedIfNeeded follows and
 * publishes when the trace state differs from the last one announced. The ready flag and the
 * announced state are shared under mu_, which is held just for short reads and writes, not across
 * calls to the store or the bus.
 */
#include "internal/modules/logging_config/logging_config_module.h"

#include <fmt/format.h>

#include <vector>

#include "internal/base/go_quote.h"
#include "internal/base/gojson.h"
#include "internal/bus/v1/envelope/frame.h"
#include "internal/config/config.h"
#include "internal/configbridge/db_store.h"
#include "internal/core/exchanges.h"
#include "internal/logging/component_filter.h"

namespace belmoric::logging_config {

namespace {

constexpr std::string_view kLogLevelsType = "agent.log-levels";
constexpr std::string_view kRetryAction =
    "event was discarded; database readiness will be retried on the next event";

// An absent key and a value of another type both give "", so callers treat empty as "not set".
std::string StringSetting(std::string_view key) {
  const std::optional<config::Value> value = config::Get(key);
  if (value && value->is_string()) return value->get<std::string>();
  return "";
}

}  // namespace

LoggingConfigModule::LoggingConfigModule() : logger_(logging::NewModuleLogger(kModuleName)) {}

// Logs nothing: a module may be destroyed at exit, after the process's logger.
LoggingConfigModule::~LoggingConfigModule() {
  // Does not go through stopOnce_, so it runs whether or not Stop was called before.
  stopChan_.Close();
  // The listener's callback uses this object, and mu_ is declared after listener_ and so destroyed
  // before it. Stopping here ends the listening while the members still exist. The pointer is null
  // when Start was not called or failed.
  if (listener_) listener_->Stop();
}

base::Result<> LoggingConfigModule::Start(const base::Context& ctx, const std::string&,
                                          std::shared_ptr<core::MessageBus> bus,
                                          std::shared_ptr<const core::AgentConfigInterface>,
                                          std::shared_ptr<core::RpcManagerInterface>) {
  // Has to be set before the listener exists: a ready event may arrive at once, and its handling
  // reads the store and publishes through msgBus_.
  msgBus_ = std::move(bus);
  logger_.Debug("starting logging config module");
  // The listener sleeps until a frame, the context's end or Stop.
  auto listener = module::ListenForDatabaseReady(
      *msgBus_, kModuleName, ctx,
      [this](const bus::socket::Message& frame) { handleReadyEvent(frame); }, logger_);
  if (!listener) return base::Fail(listener.error());
  listener_ = std::move(*listener);
  logger_.Debug("logging config module ready", "subscribed_events",
                std::vector<std::string>{"ready.database"});
  return {};
}

base::Result<> LoggingConfigModule::Stop() {
  // A repeated Stop returns success without stopping or logging again.
  std::call_once(stopOnce_, [this] {
    logger_.Info("stopping logging config module");
    stopChan_.Close();
    if (listener_) listener_->Stop();
    logger_.Info("logging config module stopped");
  });
  return {};
}

void LoggingConfigModule::handleReadyEvent(const bus::socket::Message& frame) {
  // A frame is a topic, a newline and then the envelope. The separator is checked first because
  // the topic is cut from the raw frame before the envelope is parsed.
  if (frame.view().find('\n') == std::string_view::npos) {
    logger_.Warn("database ready event rejected", "reason",
                 "ready event did not contain the required topic separator", "action", kRetryAction,
                 "raw_len", frame.view().size());
    return;
  }
  const std::string_view topic = bus::v1::FrameTopic(frame.view());
  logger_.Debug("received ready event", "topic", topic);
  auto parsed = bus::v1::ParseFrame(frame);
  if (!parsed) {
    logger_.Error("failed to parse ready event", "error", parsed.error());
    return;
  }
  // The subscription also delivers topics that merely begin alike, such as
  // "ready.database-proxy.Ab12Cd34", so the plugin is checked here.
  if (!module::IsDatabaseReadyTopic(topic)) {
    logger_.Debug("ready event of another plugin ignored", "topic", topic);
    return;
  }
  logger_.Debug("database is ready, loading persisted log config", "source",
                parsed->envelope.source());
  {
    // The inner scope releases the lock before loadPersistedConfig takes mu_ again; holding it
    // across that call would lock the mutex twice on one thread. The flag is not reset afterwards.
    std::unique_lock lock(mu_);
    databaseReady_ = true;
  }
  // A failed load is reported and not repeated here; the next ready event runs the whole load
  // again.
  if (auto loaded = loadPersistedConfig(); !loaded) {
    logging::LogDegradation(
        logger_, "persisted logging configuration unavailable",
        "database did not return a valid stored logging configuration",
        "default logging configuration remains active; correct or republish the stored "
        "configuration",
        "persisted logging configuration load failure details", loaded.error());
  }
}

base::Result<> LoggingConfigModule::loadPersistedConfig() {
  {
    std::shared_lock lock(mu_);
    if (!databaseReady_) return base::Fail(base::Error("database not ready"));
  }
  auto store = configbridge::NewDBStore(msgBus_, std::string(kModuleName));
  auto entry = store->Get(std::string(kLogLevelsType));
  if (!entry) return base::Fail(base::Wrap(entry.error(), "failed to read persisted log config"));
  // A row whose versions are both 0 holds no document and is treated like a missing row: success,
  // with no level changed and nothing announced.
  if (!*entry || ((*entry)->AppliedVersion == 0 && (*entry)->StoredVersion == 0)) {
    logger_.Info("no persisted log config found, using defaults");
    return {};
  }
  const configsync::Entry& row = **entry;
  // The applied document wins whenever there is one. With applied 4 and stored 5, version 4 is
  // used; with applied 0 and stored 3, version 3 is.
  const bool applied = row.AppliedVersion != 0;
  const std::string& document = applied ? row.AppliedConfig : row.StoredConfig;
  const std::uint64_t version = applied ? row.AppliedVersion : row.StoredVersion;
  logger_.Info("found persisted log config", "version", version, "size", document.size());

  auto config = DecodeLogLevelsConfig(document);
  if (!config) return base::Fail(base::Wrap(config.error(), "failed to unmarshal log config"));
  nlohmann::json components(config->Components);
  logger_.Debug("parsed stored log config", "global_level", config->GlobalLevel, "component_levels",
                components, "allow_local_overrides", config->AllowLocalOverrides, "raw_json",
                document);
  // Checked as a whole before anything is applied, so one bad component keeps the valid levels of
  // the same document from taking effect too.
  if (auto valid = ValidateLogLevelsConfig(&*config); !valid) {
    return base::Fail(base::Wrap(valid.error(), "persisted config validation failed"));
  }

  // The local settings replace the document entirely; the two are not merged. If they cannot be
  // used, the stored document stays in use and the load goes on.
  LogLevelsConfig in_use = *config;
  if (config->AllowLocalOverrides) {
    logger_.Debug("stored log config enables local overrides");
    if (auto local = loadLocalOverride(); local) {
      logger_.Debug("using local override config", "global_level", local->GlobalLevel,
                    "component_count", local->Components.size());
      in_use = *local;
    } else {
      logger_.Error("failed to load local override config, using stored config", "error",
                    local.error());
    }
  } else {
    logger_.Debug("using stored log config", "global_level", config->GlobalLevel);
  }
  // Passing true logs the updates at INFO on each load, even when the levels equal those already
  // in force.
  if (auto set = ApplyLogLevelsConfig(in_use, true); !set) {
    return base::Fail(base::Wrap(set.error(), "failed to apply persisted config"));
  }
  // ApplyLogLevelsConfig has just announced the state, so this normally returns at once. It
  // publishes if that attempt failed or the trace state has moved since.
  broadcastLoggingChangedIfNeeded();
  logger_.Info("persisted log config applied", "version", version);
  return {};
}

base::Result<LogLevelsConfig> LoggingConfigModule::loadLocalOverride() {
  LogLevelsConfig local;
  local.GlobalLevel = StringSetting("logging.global_level");
  // "logging.level" is consulted only when "logging.global_level" gives nothing.
  if (local.GlobalLevel.empty()) local.GlobalLevel = StringSetting("logging.level");
  if (const auto components = config::Get("logging.components");
      components && components->is_object()) {
    for (const auto& [name, level] : components->items()) {
      // Entries that are not strings are skipped, whereas a non-string level in the stored
      // document fails its decoding.
      if (level.is_string()) local.Components[name] = level.get<std::string>();
    }
  }
  // Finding nothing counts as a failure so that the caller falls back to the stored document
  // instead of applying an empty record.
  if (local.GlobalLevel.empty() && local.Components.empty()) {
    return base::Fail(base::Error("no logging configuration found in belmoric-settings.conf"));
  }
  if (auto valid = ValidateLogLevelsConfig(&local); !valid) {
    return base::Fail(base::Wrap(valid.error(), "local config validation failed"));
  }
  return local;
}

// Sets the global level first, then the components in byte order. The first failure returns at
// once: levels already set stay set, and the broadcast is skipped. Components that the record does
// not name are left alone, so a level from an earlier document outlives its removal from a newer
// one.
base::Result<> LoggingConfigModule::ApplyLogLevelsConfig(const LogLevelsConfig& config,
                                                         bool changed) {
  if (!config.GlobalLevel.empty()) {
    const std::string level = NormalizeLogLevel(config.GlobalLevel);
    if (changed) {
      logger_.Info("updating global log level", "level", level);
    } else {
      logger_.Debug("updating global log level (unchanged)", "level", level);
    }
    if (auto set = logging::UpdateGlobalLevel(level); !set) {
      return base::Fail(base::Wrap(set.error(), "failed to update global level"));
    }
  }
  for (const auto& [component, raw_level] : config.Components) {
    const std::string level = NormalizeLogLevel(raw_level);
    // Under its own key: a `component` of the call would be replaced by the logger's own in the
    // written line, and would have the record judged by the filter under the changed component.
    if (changed) {
      logger_.Info("updating component log level", "target_component", component, "level", level);
    } else {
      logger_.Debug("updating component log level (unchanged)", "target_component", component,
                    "level", level);
    }
    if (auto set = logging::UpdateComponentLevel(component, level); !set) {
      return base::Fail(base::Wrapf(set.error(), "failed to update component {} level",
                                    base::GoQuote(component)));
    }
  }
  broadcastLoggingChangedIfNeeded();
  return {};
}

void LoggingConfigModule::broadcastLoggingChangedIfNeeded() {
  const bool has_trace = logging::IsAnyComponentAtTraceLevel();
  bool previous = false;
  bool done = false;
  {
    // The lock covers just this copy, so logging, encoding and publishing below run without it.
    std::shared_lock lock(mu_);
    previous = previousHasTrace_;
    done = firstBroadcastDone_;
  }
  // The first announcement goes out even when no component is at trace. previousHasTrace_ starts
  // as false, so comparing alone would keep that initial state from the plugins.
  if (done && has_trace == previous) return;
  if (done) {
    logger_.Info("trace state changed, broadcasting event", "has_trace", has_trace,
                 "previous_has_trace", previous);
  } else {
    logger_.Info("broadcasting initial logging state to plugins", "has_trace", has_trace, "reason",
                 "first_broadcast_after_startup");
  }
  base::gojson::Writer writer;
  writer.BeginObject().Key("has_trace").Bool(has_trace).EndObject();
  auto payload = std::move(writer).Finish();
  if (!payload) {
    logger_.Error("failed to encode logging changed event", "error", payload.error());
    return;
  }
  if (auto published = msgBus_->Publish(std::string(core::kAgentInternalExchange),
                                        "logging_changed", std::string(kModuleName), {}, *payload);
      !published) {
    logger_.Error("failed to publish logging_changed event", "error", published.error());
    return;
  }
  {
    // Recorded only after a successful publish. After a failure the old state stands, and the next
    // call tries again.
    std::unique_lock lock(mu_);
    previousHasTrace_ = has_trace;
    firstBroadcastDone_ = true;
  }
  logger_.Debug("logging_changed event broadcast successfully", "has_trace", has_trace);
}

}  // namespace belmoric::logging_config
