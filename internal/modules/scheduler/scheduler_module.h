#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/configbridge/core_bus.h"
#include "internal/cron/host_zone.h"
#include "internal/cron/scheduler.h"
#include "internal/logging/logger.h"
#include "internal/module/module.h"
#include "internal/module/subscription_listener.h"
#include "internal/modules/scheduler/pending_state.h"
#include "internal/modules/scheduler/runtime_state.h"
#include "internal/modules/scheduler/schedule_definition.h"
#include "internal/modules/scheduler/store_queue.h"
#include "plugin-sdk/sdk/configsync/manager.h"

namespace belmoric::scheduler {

inline constexpr std::string_view kModuleName = "agent-core:scheduler";
// The envelope source of the commands it sends, which the on-demand dispatcher passes on.
inline constexpr std::string_view kCommandSource = "scheduler";

// Draws a jitter delay from zero (included) to `max` (excluded).
using JitterSource = std::function<std::chrono::nanoseconds(std::chrono::nanoseconds max)>;

struct SchedulerOptions {
  // Wall time of schedules, firings and catch-up decisions.
  const base::Clock* clock = &base::SystemClock();
  // The zone of the cron scheduler, in which "next_fire_at" is written; none means the host's.
  std::optional<cron::Zone> zone = std::nullopt;
  // Where the host's zone is read from; none means this process's TZ and /etc/localtime.
  std::optional<cron::HostZoneSources> host_zone = std::nullopt;
  // None draws from a random engine of its own.
  JitterSource jitter;
};

// How a schedule came to fire.
enum class Trigger { kCron, kOneTime, kCatchUp };

// Runs the schedules of the "agent.schedules" document: one cron job per running schedule, each
// firing an on-demand command for a plugin. Configuration sync starts at the first ready event of
// the "database" plugin, whose key-value store also keeps the last-fired times across restarts;
// later ready events do what start-up missed while the store was away.
class SchedulerModule final : public module::Module {
 public:
  explicit SchedulerModule(SchedulerOptions options = {});
  ~SchedulerModule() override;

  std::string Name() const override { return std::string(kModuleName); }
  base::Result<> Start(const base::Context& ctx, const std::string& name,
                       std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<const core::AgentConfigInterface> agent_config,
                       std::shared_ptr<core::RpcManagerInterface> rpc_manager) override;
  // Acts once: no schedule fires and no task starts once it has begun; every firing is joined
  // before the final state is stored.
  base::Result<> Stop() override;

 private:
  friend class SchedulerConfigHandler;

  struct RegistryEntry {
    ScheduleDefinition Definition{};
    std::string Hash{};
    std::optional<std::string> LastFiredAt{};
    std::string Status{};
    std::string Error{};
    std::optional<std::string> JobID{};
    // The "run_at" of the instant that the schedule last fired for as a one-time schedule.
    std::optional<std::string> FiredRunAt{};
    // The last-fired time came from a state stored without statuses (by an agent before its first
    // apply), which does not say what it fired for: a run at or after "run_at" counts as its.
    bool FiredForUnknownInstant = false;
  };
  // Which registry row a firing belongs to: the row holding its job, or for catch-up the row
  // holding the same definition.
  struct FiringOwner {
    std::string job_id{};
    std::string hash{};
  };

  // A run-time state as it was built; of two builds the later has the higher generation.
  struct BuiltState {
    ScheduleActualConfig document;
    std::uint64_t generation = 0;
    // Built while the stored state was unread: it must not replace it.
    bool unread = false;
  };
  // A catch-up pass that an apply left to the read of the stored state.
  enum class HeldCatchUp { kNone, kPastDueRunAt, kAll };

  void processReadyEvent(const bus::socket::Message& frame);
  void initializeSync();
  // Reads the stored state and merges its runs into the registry: before the first apply into rows
  // of their own; after it, into the rows the documents made. The newer run holds. Only then are
  // states stored and catch-up decided, the pass an apply held back included, and a store that
  // was held back is made. False when the store could not give it.
  bool preloadRuntimeState() BELMORIC_EXCLUDES(mu_);
  // Reads it again on a task of its own, after a pause and a few more times while the store cannot
  // give it, unless that runs already or the state has been read; warns when the tries end with
  // it unread.
  void preloadRuntimeStateLater() BELMORIC_EXCLUDES(mu_);
  // The same for the state that an earlier run kept in the data directory.
  void loadPendingState() BELMORIC_EXCLUDES(mu_);
  void mergeStoredFirings(const std::vector<StoredFiring>& firings) BELMORIC_REQUIRES(mu_);
  void runHeldCatchUp() BELMORIC_REQUIRES(mu_);
  BuiltState buildRuntimeState() const BELMORIC_REQUIRES_SHARED(mu_);
  ScheduleConfig buildDesiredState() const BELMORIC_REQUIRES_SHARED(mu_);
  // True when the store took the state; what it did is remembered either way, and a state it did
  // not take, or that was built while the stored one was unread and so was not sent, is kept in
  // the data directory; the latter asks for the stored one to be read again. Only the store
  // queue's task and Stop, once that has closed, call it.
  bool persistRuntimeState(const BuiltState& state) BELMORIC_EXCLUDES(mu_);
  // The store queue's store: the state as it is now, once the database is ready and a document
  // has been applied (before, the registry holds only what the stores said).
  void persistLatestState() BELMORIC_EXCLUDES(mu_);
  // A state store failed since the last one the store took: the state as it is now, which holds
  // the newest firing of each schedule, is stored again, tried a few times while the store
  // refuses it and until Stop.
  void restoreRuntimeState() BELMORIC_EXCLUDES(mu_);
  void shutdown();

  // Reconciliation (schedule_documents.cc).
  // A stored run where it is newer than the row's, and on a row that no document made yet nothing
  // more. A one-time row that it shows to have run for its instant is "fired", its job removed,
  // and a repeating job whose next run it shows to have come counts again from it.
  void mergeLastFired(const std::string& schedule_id, RegistryEntry& row,
                      const StoredFiring& stored) BELMORIC_REQUIRES(mu_);
  // A one-time row that fired for the instant of its "run_at".
  static bool ranForItsInstant(const RegistryEntry& row);
  base::Result<> apply(std::string_view document, bool first_apply) BELMORIC_EXCLUDES(mu_);
  // The job of a definition whose last run, if any, was `last_fired`.
  base::Result<std::string> createJob(const ScheduleDefinition& definition,
                                      const std::optional<std::string>& last_fired)
      BELMORIC_REQUIRES(mu_);
  // The row's job, or the status and error that say why it has none.
  void startJob(const std::string& schedule_id, RegistryEntry& row) BELMORIC_REQUIRES(mu_);
  void markIfNeverFires(const std::string& schedule_id, RegistryEntry& row) BELMORIC_REQUIRES(mu_);
  void markNeverFires(const std::string& schedule_id, RegistryEntry& row, std::string error,
                      std::string_view reason, std::string_view action, const base::Error& detail)
      BELMORIC_REQUIRES(mu_);
  void removeJob(const std::string& schedule_id, const RegistryEntry& row, bool replacing)
      BELMORIC_REQUIRES(mu_);
  void runCatchUp(std::chrono::sys_seconds now) BELMORIC_REQUIRES(mu_);
  void catchUpPastDueRunAt(std::chrono::sys_seconds now) BELMORIC_REQUIRES(mu_);
  void catchUpCron(const std::string& schedule_id, RegistryEntry& row, std::chrono::sys_seconds now)
      BELMORIC_REQUIRES(mu_);
  void catchUpRunAt(const std::string& schedule_id, RegistryEntry& row,
                    std::chrono::sys_seconds now) BELMORIC_REQUIRES(mu_);
  bool qualifiesForCatchUp(const RegistryEntry& row) const BELMORIC_REQUIRES_SHARED(mu_);

  // Firing (schedule_firing.cc).
  void fire(Trigger trigger, const ScheduleDefinition& definition, const FiringOwner& owner,
            std::chrono::nanoseconds jitter_applied);
  // False once Stop has begun.
  bool fireAsync(Trigger trigger, const ScheduleDefinition& definition) BELMORIC_REQUIRES(mu_);
  std::chrono::nanoseconds drawJitter(const ScheduleDefinition& definition);

  const SchedulerOptions options_;
  const JitterSource jitter_;
  std::shared_ptr<core::MessageBus> msgBus_;
  const logging::Logger logger_;
  std::unique_ptr<cron::Scheduler> gcron_;
  std::unique_ptr<module::SubscriptionListener> listener_;
  base::Signal stopChan_;
  std::once_flag stopOnce_;
  StoreQueue state_stores_;
  // Set at Start, before any task that stores.
  std::unique_ptr<PendingState> pending_;
  base::TaskGroup firings_;

  // Guards everything below. Never held across a bus request.
  mutable base::SharedMutex mu_;
  std::map<std::string, RegistryEntry> registry_ BELMORIC_GUARDED_BY(mu_);
  bool databaseReady_ BELMORIC_GUARDED_BY(mu_) = false;
  std::shared_ptr<configsync::Manager> configMgr_ BELMORIC_GUARDED_BY(mu_);
  // Kept from the moment it is built, so that a Stop during start-up closes it.
  std::shared_ptr<configbridge::CoreBus> busBridge_ BELMORIC_GUARDED_BY(mu_);
  bool syncInitialized_ BELMORIC_GUARDED_BY(mu_) = false;
  bool firstApplyDone_ BELMORIC_GUARDED_BY(mu_) = false;
  // No "get" of the stored run-time state has succeeded yet: a later ready event, the first apply
  // and a task of retries, which a held store starts again, read it again. Until then nothing is
  // stored and no catch-up decides.
  bool runtimeStateUnread_ BELMORIC_GUARDED_BY(mu_) = true;
  HeldCatchUp heldCatchUp_ BELMORIC_GUARDED_BY(mu_) = HeldCatchUp::kNone;
  // The task of retries of the read runs.
  bool rereading_ BELMORIC_GUARDED_BY(mu_) = false;
  // A document has been applied.
  bool reconciled_ BELMORIC_GUARDED_BY(mu_) = false;
  // The newest generations of the built states that the store took and that it did not.
  std::uint64_t storedGeneration_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::uint64_t failedGeneration_ BELMORIC_GUARDED_BY(mu_) = 0;
  // Built under mu_ held for reading, by several readers at once.
  mutable std::atomic<std::uint64_t> stateBuilds_{0};
  bool stopping_ BELMORIC_GUARDED_BY(mu_) = false;
};

}  // namespace belmoric::scheduler
