#include "internal/modules/scheduler/scheduler_module.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "internal/base/file_path.h"
#include "internal/base/mutex.h"
#include "internal/base/retry.h"
#include "internal/base/thread_annotations.h"
#include "internal/config/config.h"
#include "internal/configbridge/db_store.h"
#include "internal/configbridge/decode_bus_message.h"
#include "internal/configbridge/resume_sync.h"
#include "internal/core/exchanges.h"
#include "internal/modules/scheduler/config_handler.h"
#include "internal/modules/scheduler/wall_time.h"

namespace belmoric::scheduler {

namespace {

constexpr std::string_view kStateNamespace = "scheduler";
constexpr std::string_view kStateKey = "runtime-state";
constexpr std::chrono::seconds kKvTimeout{5};
// The database says it is ready a moment before it can answer everything it serves: the agent may
// still be taking in the request stream its plugin opened first, or the database its own files.
// A read of the stored state that fails holds every store and catch-up back, and a restore that
// fails leaves the store behind the firings since the last one: each is tried again a few times.
constexpr base::RetryPolicy kReturningDatabaseRetries{.attempts = 5,
                                                      .first_pause = std::chrono::milliseconds(500),
                                                      .max_pause = std::chrono::seconds(4)};

std::string DeclaredVersion() {
  const std::optional<config::Value> version = config::Get("agent.version");
  if (version && version->is_string() && !version->get<std::string>().empty()) {
    return version->get<std::string>();
  }
  return "0.0.0";
}

// One engine for the module's draws, which the firings' tasks make at the same time.
class RandomDraws {
 public:
  std::chrono::nanoseconds Draw(std::chrono::nanoseconds max) BELMORIC_EXCLUDES(mu_) {
    std::uniform_int_distribution<std::chrono::nanoseconds::rep> draw(0, max.count() - 1);
    base::MutexLock lock(mu_);
    return std::chrono::nanoseconds(draw(engine_));
  }

 private:
  base::Mutex mu_;
  std::mt19937_64 engine_ BELMORIC_GUARDED_BY(mu_){std::random_device{}()};
};

JitterSource RandomJitter() {
  auto draws = std::make_shared<RandomDraws>();
  return [draws](std::chrono::nanoseconds max) { return draws->Draw(max); };
}

core::Metadata StateKey() {
  return {{"namespace", std::string(kStateNamespace)}, {"key", std::string(kStateKey)}};
}

// Beside the database file, in the agent's data directory; none without one.
std::string PendingStatePath() {
  const std::string data = config::DataDirectory();
  return data.empty() ? "" : base::PathJoin(data, kPendingStateFile);
}

}  // namespace

SchedulerModule::SchedulerModule(SchedulerOptions options)
    : options_(std::move(options)),
      jitter_(options_.jitter ? options_.jitter : RandomJitter()),
      logger_(logging::NewModuleLogger(kModuleName)),
      state_stores_([this] { persistLatestState(); }) {}

// Logs nothing: a module may be destroyed at exit, after the process's logger.
SchedulerModule::~SchedulerModule() {
  std::call_once(stopOnce_, [this] { shutdown(); });
}

base::Result<> SchedulerModule::Start(const base::Context& ctx, const std::string&,
                                      std::shared_ptr<core::MessageBus> bus,
                                      std::shared_ptr<const core::AgentConfigInterface>,
                                      std::shared_ptr<core::RpcManagerInterface>) {
  msgBus_ = std::move(bus);
  logger_.Debug("starting scheduler module");
  // Before anything can decide by the last runs: what an earlier run could not store.
  pending_ = std::make_unique<PendingState>(PendingStatePath(), logger_);
  loadPendingState();
  // Made at Start, once the process's logging is set up: an unreadable host zone is reported.
  // A change of the host's zone moves the next runs, which the stored state reports.
  gcron_ = std::make_unique<cron::Scheduler>(
      cron::Scheduler::Options{.clock = options_.clock,
                               .zone = options_.zone,
                               .host_zone = options_.host_zone,
                               .logger = logger_,
                               .on_host_zone_change = [this] { state_stores_.Request(); }});
  // The listener sleeps until a frame, the context's end or Stop.
  auto listener = module::ListenForDatabaseReady(
      *msgBus_, kModuleName, ctx,
      [this](const bus::socket::Message& frame) { processReadyEvent(frame); }, logger_);
  if (!listener) return base::Fail(listener.error());
  listener_ = std::move(*listener);
  gcron_->Start();
  logger_.Debug("scheduler module ready", "subscribed_events",
                std::vector<std::string>{"ready.database"});
  return {};
}

void SchedulerModule::processReadyEvent(const bus::socket::Message& frame) {
  auto message = configbridge::DecodeBusMessage(frame);
  if (!message) {
    logger_.Debug("ready event rejected", "error", message.error());
    return;
  }
  if (!module::IsDatabaseReadyTopic(message->topic)) {
    logger_.Debug("ready event of another plugin ignored", "topic", message->topic);
    return;
  }
  std::shared_ptr<configsync::Manager> manager;
  bool reload_state = false;
  bool restore_state = false;
  {
    base::WriterLock lock(mu_);
    databaseReady_ = true;
    if (syncInitialized_) {
      manager = configMgr_;
      reload_state = runtimeStateUnread_;
      restore_state = failedGeneration_ > storedGeneration_;
    }
  }
  if (!manager) {
    initializeSync();
    return;
  }
  // The first apply's catch-up decides by the last-fired times, so they come before the
  // documents; read after an apply, they keep firings that this run does not know of. Before any
  // document is applied again: its catch-up must not find an older state stored.
  if (reload_state) {
    if (!preloadRuntimeState()) preloadRuntimeStateLater();
  } else if (restore_state) {
    restoreRuntimeState();
  }
  configbridge::CatchUpOnDatabaseReady(*manager, logger_, &stopChan_);
}

void SchedulerModule::initializeSync() {
  logger_.Debug("database is ready, initializing schedule config sync");
  if (!preloadRuntimeState()) preloadRuntimeStateLater();
  const std::string declared_version = DeclaredVersion();
  auto bridge = configbridge::CoreBus::NewCoreBus(msgBus_, std::string(kModuleName),
                                                  logger_.With("subsystem", "configbridge"));
  {
    base::WriterLock lock(mu_);
    if (stopping_) return;
    busBridge_ = bridge;
  }
  auto store = configbridge::NewDBStore(msgBus_, std::string(kModuleName));
  auto manager = configsync::Manager::NewManager(bridge, store, store, logger_, declared_version);
  auto handler = std::make_shared<SchedulerConfigHandler>(*this);
  if (auto registered = manager->Register(handler); !registered) {
    logger_.Error("failed to register config handler", "config_type", handler->Type(), "error",
                  registered.error());
    bridge->Close();
    return;
  }
  manager->Initialize(&stopChan_);

  base::WriterLock lock(mu_);
  if (stopping_) return;
  configMgr_ = manager;
  syncInitialized_ = true;
  logger_.Debug("schedule config sync initialized", "declared_version", declared_version);
}

bool SchedulerModule::preloadRuntimeState() {
  core::RpcReply reply = msgBus_->Request(std::string(core::kDatabaseKvExchange), "get",
                                          std::string(kModuleName), StateKey(), "", kKvTimeout);
  if (!reply.ok()) {
    logger_.Debug("failed to load runtime state from KV store", "error", reply.error);
    return false;
  }
  std::vector<StoredFiring> firings;
  bool decoded_any = false;
  if (!reply.payload.empty()) {
    auto decoded = DecodeStoredFirings(reply.payload);
    if (decoded) {
      firings = std::move(*decoded);
      decoded_any = true;
    } else {
      // Read all the same: the next store overwrites it.
      logging::LogDegradation(logger_, "schedule runtime state reset",
                              "persisted runtime state is invalid",
                              "inspect and repair the persisted schedule runtime state",
                              "failed to parse schedule runtime state", decoded.error(),
                              "payload_size", reply.payload.size());
    }
  }
  bool store_held = false;
  {
    base::WriterLock lock(mu_);
    // Read twice at once (a ready event beside the retries): the first merge holds.
    if (!runtimeStateUnread_) return true;
    mergeStoredFirings(firings);
    runtimeStateUnread_ = false;
    runHeldCatchUp();
    store_held = failedGeneration_ > storedGeneration_;
  }
  if (decoded_any) logger_.Debug("runtime state preloaded from KV store");
  // The states built meanwhile were not sent: the one built now holds their runs and the stored.
  if (store_held) restoreRuntimeState();
  return true;
}

void SchedulerModule::preloadRuntimeStateLater() {
  base::WriterLock lock(mu_);
  if (stopping_ || rereading_ || !runtimeStateUnread_) return;
  rereading_ = true;
  firings_.Go("scheduler state read", [this] {
    // The read has just failed: the next try comes after a pause.
    if (!stopChan_.WaitFor(kReturningDatabaseRetries.first_pause)) {
      (void)base::Retry(kReturningDatabaseRetries, {&stopChan_}, [&](int) -> base::Result<> {
        if (preloadRuntimeState()) return {};
        return base::Fail(base::Error("runtime state not read"));
      });
    }
    bool unread = false;
    {
      base::WriterLock done(mu_);
      rereading_ = false;
      unread = runtimeStateUnread_ && !stopping_;
    }
    if (unread) {
      logger_.Warn("schedule runtime state still unread", "action",
                   "stores and catch-up wait for it; the next store or ready event reads it again");
    }
  });
}

void SchedulerModule::loadPendingState() {
  const std::optional<std::string> kept = pending_->Load();
  if (!kept) return;
  auto firings = DecodeStoredFirings(*kept);
  if (!firings) {
    logging::LogDegradation(logger_, "schedule pending state ignored",
                            "pending runtime state is invalid",
                            "remove the file; the agent writes it when its store refuses a state",
                            "failed to parse pending schedule runtime state", firings.error(),
                            "payload_size", kept->size());
    return;
  }
  base::WriterLock lock(mu_);
  mergeStoredFirings(*firings);
}

void SchedulerModule::mergeStoredFirings(const std::vector<StoredFiring>& firings) {
  // Of one document's entries for an id, the later holds.
  std::map<std::string, StoredFiring> last_fired;
  for (const StoredFiring& firing : firings) {
    if (firing.LastFiredAt) last_fired[firing.ScheduleID] = firing;
  }
  for (const auto& [id, firing] : last_fired) {
    auto row = registry_.find(id);
    if (row == registry_.end()) {
      // Read late, after an apply: a schedule that the document no longer holds stays gone.
      if (firstApplyDone_) continue;
      row = registry_.try_emplace(id).first;
      row->second.Definition.ScheduleID = id;
    }
    mergeLastFired(id, row->second, firing);
  }
}

void SchedulerModule::runHeldCatchUp() {
  const HeldCatchUp held = std::exchange(heldCatchUp_, HeldCatchUp::kNone);
  if (held == HeldCatchUp::kNone) return;
  logger_.Info("schedule catch-up resumed, the stored runtime state read");
  const std::chrono::sys_seconds now = WholeSeconds(options_.clock->Now());
  if (held == HeldCatchUp::kAll) {
    runCatchUp(now);
  } else {
    catchUpPastDueRunAt(now);
  }
}

SchedulerModule::BuiltState SchedulerModule::buildRuntimeState() const {
  BuiltState built{.document = {}, .generation = ++stateBuilds_, .unread = runtimeStateUnread_};
  ScheduleActualConfig& state = built.document;
  const std::vector<cron::JobInfo> jobs = gcron_ ? gcron_->Jobs() : std::vector<cron::JobInfo>{};
  // The cron scheduler's zone, the host's as it is now unless one was given.
  const cron::Zone zone = gcron_ ? gcron_->DefaultZone() : cron::Zone();
  for (const auto& [id, row] : registry_) {
    ScheduleActualEntry entry{.definition = row.Definition,
                              .Status = row.Status,
                              .LastFiredAt = row.LastFiredAt,
                              .Error = row.Error};
    if (row.JobID) {
      auto job = std::find_if(jobs.begin(), jobs.end(),
                              [&](const cron::JobInfo& info) { return info.id == *row.JobID; });
      if (job != jobs.end() && job->next_run) {
        entry.NextFireAt = ZoneText(*job->next_run, zone);
      }
    }
    state.Schedules.push_back(std::move(entry));
  }
  return built;
}

ScheduleConfig SchedulerModule::buildDesiredState() const {
  // The registry is ordered by schedule id already.
  ScheduleConfig config;
  for (const auto& [id, row] : registry_)
    config.Schedules.push_back(row.Definition);
  return config;
}

bool SchedulerModule::persistRuntimeState(const BuiltState& state) {
  const std::string document = EncodeActualConfig(state.document);
  if (state.unread) {
    // It does not hold the runs of the stored state, which it would replace: kept here, and stored
    // once that has been read.
    {
      base::WriterLock lock(mu_);
      failedGeneration_ = std::max(failedGeneration_, state.generation);
    }
    if (pending_) pending_->Keep(state.generation, document);
    logging::LogDegradation(logger_, "schedule runtime state not persisted",
                            "the stored runtime state has not been read yet",
                            "verify database plugin availability and connectivity",
                            "schedule runtime state store held until the stored state is read",
                            base::Error("stored runtime state unread"));
    // The tries after the failed read may have ended while the store was away, and it may be back
    // with no ready event to tell.
    preloadRuntimeStateLater();
    return false;
  }
  core::Metadata metadata = StateKey();
  metadata["value"] = document;
  core::RpcReply reply = msgBus_->Request(std::string(core::kDatabaseKvExchange), "set",
                                          std::string(kModuleName), metadata, "", kKvTimeout);
  {
    base::WriterLock lock(mu_);
    std::uint64_t& newest = reply.ok() ? storedGeneration_ : failedGeneration_;
    newest = std::max(newest, state.generation);
  }
  if (pending_) {
    if (reply.ok()) {
      pending_->Stored(state.generation);
    } else {
      // A stop, a kill or a crash before the store takes a state again must not lose the firings
      // it holds: the next run reads them from here.
      pending_->Keep(state.generation, document);
    }
  }
  if (!reply.ok()) {
    logging::LogDegradation(logger_, "schedule runtime state not persisted",
                            "runtime state storage request failed",
                            "verify database plugin availability and connectivity",
                            "failed to persist schedule runtime state", reply.error);
    return false;
  }
  logger_.Debug("runtime state persisted to KV store");
  return true;
}

void SchedulerModule::persistLatestState() {
  BuiltState state;
  {
    base::ReaderLock lock(mu_);
    if (!databaseReady_ || !reconciled_) return;
    state = buildRuntimeState();
  }
  persistRuntimeState(state);
}

void SchedulerModule::restoreRuntimeState() {
  std::optional<std::size_t> restored;
  (void)base::Retry(kReturningDatabaseRetries, {&stopChan_}, [&](int) -> base::Result<> {
    {
      base::ReaderLock lock(mu_);
      // A firing's store took a newer state meanwhile.
      if (failedGeneration_ <= storedGeneration_) return {};
    }
    state_stores_.RequestAndWait();
    base::ReaderLock lock(mu_);
    if (failedGeneration_ > storedGeneration_) {
      return base::Fail(base::Error("runtime state not stored"));
    }
    restored = registry_.size();
    return {};
  });
  if (restored) {
    logger_.Info("schedule runtime state stored again after the database returned", "schedules",
                 *restored);
  }
}

base::Result<> SchedulerModule::Stop() {
  std::call_once(stopOnce_, [this] {
    logger_.Info("stopping scheduler module");
    shutdown();
    bool ready = false;
    BuiltState state;
    {
      base::ReaderLock lock(mu_);
      // Before a document was applied the registry holds only what the stores said, and less.
      ready = databaseReady_ && reconciled_;
      state = buildRuntimeState();
    }
    if (ready && !state.document.Schedules.empty() && persistRuntimeState(state)) {
      logger_.Debug("final runtime state persisted");
    }
    logger_.Info("scheduler module stopped");
  });
  return {};
}

// Everything that could still change the state ends, in the order in which one starts another:
// the engine's applies (which add jobs and catch-up firings), the jobs, the firings and their
// stores. What is left is the state the final store takes.
void SchedulerModule::shutdown() {
  std::shared_ptr<configbridge::CoreBus> bridge;
  {
    base::WriterLock lock(mu_);
    stopping_ = true;
    bridge = busBridge_;
  }
  // Closed only once the flag is up: a start-up that the signal cuts short must find it up, or it
  // would keep its engine and count as initialized after the stop.
  stopChan_.Close();
  // Closing waits for a push being handled; the listener may still be starting the engine, which
  // the closed stop signal cuts short and the stopping flag keeps from keeping its bridge.
  if (bridge) bridge->Close();
  if (listener_) listener_->Stop();
  if (gcron_) {
    if (auto shut = gcron_->Shutdown(); !shut) {
      logger_.Error("cron scheduler shutdown failed", "error", shut.error());
    }
  }
  firings_.Wait();
  state_stores_.Close();
}

}  // namespace belmoric::scheduler
