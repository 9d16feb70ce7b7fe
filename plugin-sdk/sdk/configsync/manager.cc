/*
 * Keeps the configuration of each registered owner in step with the store and the bus. At start a
 * type is declared and subscribed, then its waiting stored document is applied or, if none took
 * effect, its last applied one. Later pushes take the same apply path, and the outcome goes back
 * as an acknowledgement. Work on a document runs under the lock of its type, while separate,
 * briefly held locks guard the version marks and the lists of work that store failures left
 * undone, which a later retry works through.
 */
#include "plugin-sdk/sdk/configsync/manager.h"

#include <algorithm>
#include <utility>

#include "internal/base/backoff.h"
#include "internal/base/mono_clock.h"
#include "plugin-sdk/sdk/configsync/compute_hash.h"
#include "plugin-sdk/sdk/configsync/handler_calls.h"

namespace belmoric::configsync {
namespace {

namespace calls = handler_calls;
using config::v1::SyncResult;

// Attempts in a row for one declaration; after that the type waits for RetryMissed or
// RedeclareAll.
constexpr int kDeclareAttempts = 3;

// The apply procedure has published its own PARTIAL acknowledgement; callers publish nothing more.
const base::Error errAlreadyAcked("already ACK'd");

// Waits `pause` on the process clock; true when `stop` closed first.
bool PauseOrStop(const base::Signal* stop, std::chrono::nanoseconds pause) {
  const auto deadline = base::Monotonic().After(pause);
  if (stop != nullptr) return stop->WaitUntil(deadline);
  // Without a stop signal, a local one that nobody closes turns the same timed wait into a plain
  // sleep.
  base::Signal never;
  never.WaitUntil(deadline);
  return false;
}

// A null signal means that the work cannot be stopped.
bool Stopped(const base::Signal* stop) {
  return stop != nullptr && stop->IsClosed();
}

}  // namespace

std::shared_ptr<Manager> Manager::NewManager(std::shared_ptr<Bus> bus, std::shared_ptr<Store> store,
                                             std::shared_ptr<DeclarationStore> declarations,
                                             std::optional<logging::Logger> logger,
                                             std::string declared_version) {
  logging::Logger base_logger = logger ? *logger : logging::Default();
  // The object must be held by a shared pointer: subscribe takes weak references to it, which
  // would otherwise be empty, and pushes would then vanish without a trace.
  return std::shared_ptr<Manager>(
      new Manager(std::move(bus), std::move(store), std::move(declarations),
                  base_logger.With("component", "config_sync"), std::move(declared_version)));
}

Manager::Manager(std::shared_ptr<Bus> bus, std::shared_ptr<Store> store,
                 std::shared_ptr<DeclarationStore> declarations, logging::Logger logger,
                 std::string declared_version)
    : bus_(std::move(bus)),
      store_(std::move(store)),
      declarations_(std::move(declarations)),
      logger_(std::move(logger)),
      declaredVersion_(std::move(declared_version)) {}

// Neither this nor the readers of the list take a lock, so registration must be over before
// Initialize lets messages in. An owner whose Type throws reads as one with an empty type and is
// refused too.
base::Result<> Manager::Register(std::shared_ptr<Handler> handler) {
  if (calls::Type(*handler).empty()) {
    return base::Fail(base::Error("handler declares an empty config type"));
  }
  handlers_.push_back(std::move(handler));
  return {};
}

// The order within a type matters. Subscribing comes before the read of the stored slot, so that a
// push sent during the read is not missed, and loadApplied comes last because it steps back when a
// document has been applied already. The signal is checked between the steps, as they may wait on
// the store or the bus.
void Manager::Initialize(const base::Signal* stop) {
  for (const auto& handler : handlers_) {
    if (Stopped(stop)) return;
    declare(*handler, stop);
    if (Stopped(stop)) return;
    subscribe(handler);
    if (Stopped(stop)) return;
    processPending(*handler);
    if (Stopped(stop)) return;
    loadApplied(*handler);
  }
}

Manager::Missed Manager::MissedWork() const {
  // One lock covers all four lists, so that the copy shows them at a single moment.
  base::MutexLock lock(missedMu_);
  Missed missed{.undeclared = {undeclaredTypes_.begin(), undeclaredTypes_.end()},
                .unread = {unreadTypes_.begin(), unreadTypes_.end()},
                .unrecovered = {unrecoveredDrops_.begin(), unrecoveredDrops_.end()},
                .unrecorded = {}};
  // Just the type names are handed out; the documents still to be recorded stay inside.
  for (const auto& [config_type, unrecorded] : unrecorded_)
    missed.unrecorded.push_back(config_type);
  return missed;
}

// Works through what store failures left undone, once the store can be reached again. The lists
// are taken under missedMu_, the owners are served without it, and whatever was not reached is put
// back at the end.
void Manager::RetryMissed(const base::Signal* stop) {
  std::set<std::string> undeclared, unread, drops;
  {
    base::MutexLock lock(missedMu_);
    undeclared = undeclaredTypes_;
    // These two lists are emptied, so that a failure during the retry can mark a type afresh. The
    // undeclared one is only copied, because declare itself removes a type on success.
    unread.swap(unreadTypes_);
    drops.swap(unrecoveredDrops_);
    // From now on the store is back: a push of the type records its document first.
    for (auto& [config_type, unrecorded] : unrecorded_)
      unrecorded.due = true;
  }
  for (const auto& handler : handlers_) {
    const std::string config_type = calls::Type(*handler);
    // Leaves the loop, not the method: the merge at the end must still run, or the types not yet
    // reached would be forgotten.
    if (Stopped(stop)) break;
    if (undeclared.contains(config_type)) declare(*handler, stop);
    if (Stopped(stop)) break;
    // A type that is read again has its stored slot looked at by the pending step below.
    const bool reread = unread.contains(config_type);
    {
      auto lock_of_type = typeLock(config_type);
      base::MutexLock lock(*lock_of_type);
      // The record still owed is written before the row is read, both under the lock of the type,
      // so that no push of the type comes between them. Without a store nothing is owed, since
      // recordApplied, which files such records, runs only with one.
      recordDueLocked(config_type, *lock_of_type);
      if (!reread && drops.contains(config_type) && applyStoredLocked(*handler, *lock_of_type)) {
        drops.erase(config_type);
      }
    }
    if (!reread || Stopped(stop)) continue;
    // Takes the lock of the type itself, hence after the block above has released it. One
    // successful look at the slot settles the dropped pushes as well.
    if (processPending(*handler)) drops.erase(config_type);
    // Leaving here keeps the type in `unread`, so the next call reads it again.
    if (Stopped(stop)) break;
    loadApplied(*handler);
    // A read that failed again has marked the type unread once more.
    unread.erase(config_type);
  }
  // Whatever was not retried stays missed for the next call.
  base::MutexLock lock(missedMu_);
  // Merging keeps the marks that were set while the loop ran; a type marked on both sides stands
  // once.
  unreadTypes_.merge(unread);
  unrecoveredDrops_.merge(drops);
}

void Manager::RedeclareAll() {
  // With no stop signal the pauses are waited out, so a type whose declaration keeps failing takes
  // three attempts and two pauses.
  for (const auto& handler : handlers_)
    declare(*handler, nullptr);
}

// Sends the owner's declaration and keeps the undeclared list up to date. Without a declaration
// store nothing is sent, and the type does not count as missed.
void Manager::declare(Handler& handler, const base::Signal* stop) {
  if (!declarations_) return;
  const Declaration declaration{.ConfigType = calls::Type(handler),
                                .Schema = calls::Schema(handler),
                                .Version = declaredVersion_,
                                .OwnerPlugin = {},
                                .DeclaredAt = std::nullopt};
  std::optional<base::Error> last;
  for (int attempt = 1; attempt <= kDeclareAttempts; ++attempt) {
    auto declared = declarations_->Declare(declaration);
    if (declared) {
      base::MutexLock lock(missedMu_);
      undeclaredTypes_.erase(declaration.ConfigType);
      return;
    }
    last = declared.error();
    // Marked at the first failure and not after the last, so that a stop during a pause still
    // leaves the type on the list. A later attempt that succeeds takes it off again.
    if (attempt == 1) {
      base::MutexLock lock(missedMu_);
      undeclaredTypes_.insert(declaration.ConfigType);
    }
    // No pause follows the last attempt. The step given to the backoff counts from 0: it is 0
    // after the first failure and 1 after the second.
    if (attempt < kDeclareAttempts &&
        PauseOrStop(stop, base::DoublingBackoff(declareBackoff_, attempt - 1,
                                                std::chrono::nanoseconds::max()))) {
      return;
    }
  }
  logger_.Warn("failed to write config declaration", "config_type", declaration.ConfigType,
               "attempts", kDeclareAttempts, "error", last);
}

void Manager::subscribe(const std::shared_ptr<Handler>& handler) {
  const std::string config_type = calls::Type(*handler);
  // The bus holds the receiver and the engine holds the bus: a strong reference here would keep
  // both alive for ever.
  auto subscribed = bus_->Subscribe(
      std::string(kSyncExchange), config_type,
      [weak = weak_from_this()](const std::string& topic, const std::string& payload) {
        // The lock holds the engine for the length of this call, so it cannot vanish in the middle
        // of a push; a push that arrives after its end is ignored.
        if (auto self = weak.lock()) self->handlePush(topic, payload);
      },
      [weak = weak_from_this(), handler](std::uint64_t count) {
        // The owner itself is captured here, since a drop notice names no type; a push finds its
        // owner by the type in its message.
        if (auto self = weak.lock()) self->recoverDroppedPushes(*handler, count);
      });
  // A failed subscription does not end the start: Initialize still goes on to the documents in the
  // store.
  if (!subscribed) {
    logger_.Error("failed to subscribe to config sync", "config_type", config_type, "error",
                  subscribed.error());
  }
}

// Reads the row and marks the type unread when that fails, which brings RetryMissed back to it. A
// missing row is a success that holds nothing and leaves no mark.
base::Result<std::optional<Entry>> Manager::readRow(const std::string& config_type) {
  auto row = store_->Get(config_type);
  if (!row) {
    base::MutexLock lock(missedMu_);
    unreadTypes_.insert(config_type);
  }
  return row;
}

bool Manager::processPending(Handler& handler) {
  if (!store_) return true;
  // The shared pointer is declared before the lock on it, so the mutex still exists when the lock
  // is released.
  auto lock_of_type = typeLock(calls::Type(handler));
  base::MutexLock lock(*lock_of_type);
  return applyStoredLocked(handler, *lock_of_type);
}

// Applies the document in the stored slot if it is newer than what is in effect. The caller holds
// the lock of the type. False means that the row could not be read; a document that was refused or
// failed to apply counts as dealt with, because it has been acknowledged.
bool Manager::applyStoredLocked(Handler& handler, base::Mutex& /*type_mu*/) {
  const std::string config_type = calls::Type(handler);
  auto row = readRow(config_type);
  if (!row) return false;
  if (!row->has_value()) return true;
  const Entry& entry = **row;
  const std::uint64_t version = entry.StoredVersion;
  if (version == 0) return true;
  const bool report_only = calls::IsReportOnly(handler);
  // A snapshot request changes nothing: only documents can be older than what is in effect.
  const std::uint64_t in_effect =
      report_only ? 0 : std::max(entry.AppliedVersion, newestApplied(config_type).value_or(0));
  // The mark in memory counts beside the row, which lags when recording has failed. With 5 stored,
  // 4 applied in the row and 7 marked in memory, in_effect is 7 and the 5 is left alone; an equal
  // version is skipped too. For a snapshot request in_effect is 0 and the version at least 1, so
  // it is served.
  if (version <= in_effect) {
    logger_.Info("stored config not applied, a newer one is in effect", "config_type", config_type,
                 "version", version, "applied_version", in_effect);
    return true;
  }
  logger_.Info("processing stored config", "config_type", config_type, "version", version);
  if (report_only) {
    // Acknowledges and updates the store itself, on failure too; the stored hash serves as the one
    // to compare the snapshot with.
    serveSnapshot(handler, version, entry.StoredHash);
    return true;
  }
  // Validation comes before Apply, so a refused document leaves the owner as it was. It is
  // recorded through SetRejected; clearStored is for attempts that failed in Apply.
  if (auto valid = calls::Validate(handler, entry.StoredConfig); !valid) {
    logger_.Warn("stored config validation failed", "config_type", config_type, "version", version,
                 "error", valid.error());
    publishAck(config_type, version, config::v1::SYNC_RESULT_REJECTED, std::nullopt,
               "validation failed: " + valid.error().Message());
    if (auto recorded = store_->SetRejected(config_type, version); !recorded) {
      logger_.Warn("failed to record rejected config", "config_type", config_type, "error",
                   recorded.error());
    }
    return true;
  }
  auto actual = applyConfig(handler, entry.StoredConfig, version);
  if (actual) {
    publishAck(config_type, version, config::v1::SYNC_RESULT_APPLIED, *actual, "");
    return true;
  }
  // The document is in effect and PARTIAL has been sent, so neither a second acknowledgement nor a
  // cleared slot may follow.
  if (base::Is(actual.error(), errAlreadyAcked)) return true;
  logger_.Warn("failed to apply stored config", "config_type", config_type, "error",
               actual.error());
  publishAck(config_type, version, config::v1::SYNC_RESULT_FAILED, std::nullopt,
             "apply failed: " + actual.error().Message());
  // A version left in the slot would still be newer than what is in effect, and the failing
  // document would be tried again at the next look.
  clearStored(config_type, version);
  return true;
}

// Restores the document that the row names as applied, when nothing of the type has been applied
// in this process. It sends no acknowledgement and writes nothing back, since the store already
// holds this state.
void Manager::loadApplied(Handler& handler) {
  if (!store_) return;
  const std::string config_type = calls::Type(handler);
  auto lock_of_type = typeLock(config_type);
  base::MutexLock lock(*lock_of_type);
  // Checked under the lock of the type: a document applied by a push or from the stored slot must
  // not be overwritten with the older one in the row.
  if (appliedOnce(config_type)) return;
  auto row = readRow(config_type);
  // A failed read ends here too; readRow has marked the type, so the row is tried again later.
  if (!row || !row->has_value()) {
    logger_.Debug("no persisted config, using defaults", "config_type", config_type);
    return;
  }
  const Entry& entry = **row;
  if (entry.AppliedVersion == 0) return;
  logger_.Info("loading persisted config", "config_type", config_type, "version",
               entry.AppliedVersion, "hash", entry.AppliedHash);
  // On failure the type gets no version mark, so the next push skips the no-change check and is
  // applied in full.
  if (auto applied = calls::Apply(handler, entry.AppliedConfig); !applied) {
    logger_.Warn("failed to apply persisted config, using defaults", "config_type", config_type,
                 "error", applied.error());
    return;
  }
  markApplied(config_type, entry.AppliedVersion);
}

// The dropped messages cannot be had back, so the document in the stored slot stands in for them;
// their count serves the log alone.
void Manager::recoverDroppedPushes(Handler& handler, std::uint64_t dropped) {
  const std::string config_type = calls::Type(handler);
  logger_.Warn("config sync pushes dropped", "config_type", config_type, "dropped", dropped,
               "action", "the stored config of the type is applied");
  if (!store_) return;
  auto lock_of_type = typeLock(config_type);
  base::MutexLock lock(*lock_of_type);
  if (!applyStoredLocked(handler, *lock_of_type)) {
    logger_.Warn("dropped config sync pushes not recovered", "config_type", config_type, "reason",
                 "the stored config could not be read", "action",
                 "the stored config is read again when the store is ready again");
    // Taken while the lock of the type is held. missedMu_ is the inner lock throughout: nothing
    // that waits for the lock of a type may run while it is held.
    base::MutexLock missed(missedMu_);
    unrecoveredDrops_.insert(config_type);
  }
}

// Records a document whose recording failed earlier, once RetryMissed has marked it due. Until
// then it returns at once, so that pushes do not wait for a failing store on its account. The
// caller holds the lock of the type.
void Manager::recordDueLocked(const std::string& config_type, base::Mutex& /*type_mu*/) {
  Unrecorded unrecorded;
  {
    base::MutexLock lock(missedMu_);
    auto found = unrecorded_.find(config_type);
    if (found == unrecorded_.end() || !found->second.due) return;
    // Copied, so that missedMu_ is free during the store call. The lock of the type keeps another
    // recordApplied from replacing the entry meanwhile.
    unrecorded = found->second;
  }
  // A failure files the document again as not due, which ends the attempts until the next
  // RetryMissed.
  if (auto recorded =
          recordApplied(config_type, unrecorded.actual, unrecorded.version, unrecorded.hash);
      !recorded) {
    logger_.Warn("config still not recorded in the store", "config_type", config_type, "version",
                 unrecorded.version, "error", recorded.error(), "action",
                 "recorded when the store is ready again");
    return;
  }
  logger_.Info("config recorded after the store returned", "config_type", config_type, "version",
               unrecorded.version);
}

base::Result<> Manager::recordApplied(const std::string& config_type, const std::string& actual,
                                      std::uint64_t version, const std::string& hash) {
  // The version goes in twice, as the one applied and as the stored one that this consumes.
  auto recorded = store_->SetApplied(config_type, actual, version, hash, version);
  base::MutexLock lock(missedMu_);
  if (recorded) {
    // What is in effect is now in the row, so an older document still owed must not be written
    // over it.
    unrecorded_.erase(config_type);
  } else {
    // Not due until the store is back: a push of the type does not wait on it twice.
    unrecorded_.insert_or_assign(config_type, Unrecorded{actual, version, hash, /*due=*/false});
  }
  return recorded;
}

// Takes a push from bytes to outcome. Each path ends in one attempt to acknowledge, made here, in
// serveSnapshot or, for PARTIAL, in applyConfig. Everything that touches the owner's document
// happens under the lock of the type.
void Manager::handlePush(const std::string& topic, const std::string& payload) {
  config::v1::ConfigSyncPush push;
  if (!push.ParseFromString(payload)) {
    const base::Error reason("payload is not a valid belmoric.config.v1.ConfigSyncPush");
    logger_.Error("failed to unmarshal config sync push", "error", reason);
    // An unreadable payload yields neither type nor version, so the topic, which subscribe sets to
    // the type, stands in for the one and 0 for the other.
    publishAck(topic, 0, config::v1::SYNC_RESULT_FAILED, std::nullopt,
               "unmarshal failed: " + reason.Message());
    return;
  }
  const std::string& config_type = push.config_type();
  Handler* handler = handlerFor(config_type);
  if (handler == nullptr) {
    logger_.Error("no handler for config type", "config_type", config_type);
    publishAck(config_type, push.version(), config::v1::SYNC_RESULT_FAILED, std::nullopt,
               "no handler registered for " + config_type);
    return;
  }
  auto lock_of_type = typeLock(config_type);
  base::MutexLock lock(*lock_of_type);
  logger_.Debug("processing config sync push", "config_type", config_type, "version",
                push.version(), "force", push.force());
  // The store is back and has not yet recorded what is in effect: that comes first.
  if (store_) recordDueLocked(config_type, *lock_of_type);
  // Report-only types do not reach Validate or Apply, and the force flag plays no part for them.
  if (calls::IsReportOnly(*handler)) {
    serveSnapshot(*handler, push.version(), push.content_hash());
    return;
  }
  // Spares the owner an apply when it already holds the wanted content. Its present state is
  // hashed, not a remembered one, so a change made apart from the engine leads to a fresh apply. A
  // forced push or one without a hash skips the comparison.
  if (!push.force() && !push.content_hash().empty()) {
    // Until a document of the type has been applied in this process, a matching hash does not
    // count and the push is applied in full.
    if (appliedOnce(config_type)) {
      auto actual = calls::GetActual(*handler);
      auto hash =
          actual ? ComputeHash(*actual) : base::Result<std::string>(base::Fail(actual.error()));
      // A state that cannot be read or hashed does not fail the push; the document is then
      // validated and applied as usual.
      if (hash && *hash == push.content_hash()) {
        logger_.Info("config already at desired state", "config_type", config_type, "version",
                     push.version());
        // The version moves on though nothing was applied: with the same content pushed as 8 after
        // 7, a stored document of version 8 is then no longer newer.
        markApplied(config_type, push.version());
        if (store_) {
          // A failure here leaves the answer at NO_CHANGE, since the owner does hold the content;
          // recordApplied has kept the record for later.
          if (auto recorded = recordApplied(config_type, *actual, push.version(), *hash);
              !recorded) {
            logger_.Warn("failed to persist no-change config", "config_type", config_type, "error",
                         recorded.error());
          }
        }
        publishAck(config_type, push.version(), config::v1::SYNC_RESULT_NO_CHANGE, *actual, "");
        return;
      }
    } else {
      logger_.Debug("bypassing no-change check (first apply pending)", "config_type", config_type,
                    "version", push.version());
    }
  }
  if (auto valid = calls::Validate(*handler, push.desired_config()); !valid) {
    logger_.Error("config validation failed", "config_type", config_type, "version", push.version(),
                  "error", valid.error());
    publishAck(config_type, push.version(), config::v1::SYNC_RESULT_REJECTED, std::nullopt,
               "validation failed: " + valid.error().Message());
    if (store_) {
      if (auto recorded = store_->SetRejected(config_type, push.version()); !recorded) {
        logger_.Warn("failed to record rejected config", "config_type", config_type, "error",
                     recorded.error());
      }
    }
    return;
  }
  auto actual = applyConfig(*handler, push.desired_config(), push.version());
  if (actual) {
    publishAck(config_type, push.version(), config::v1::SYNC_RESULT_APPLIED, *actual, "");
    return;
  }
  if (base::Is(actual.error(), errAlreadyAcked)) return;
  publishAck(config_type, push.version(), config::v1::SYNC_RESULT_FAILED, std::nullopt,
             "apply failed: " + actual.error().Message());
  // Keeps the failed document from being taken up again out of the stored slot.
  clearStored(config_type, push.version());
}

// Applies the document, then reads back, hashes and records what the owner made of it; that actual
// state is returned and may differ from the request. errAlreadyAcked means that the document is in
// effect but a later step fell short; another error means that Apply failed. Callers hold the lock
// of the type and have validated the document.
base::Result<std::string> Manager::applyConfig(Handler& handler, const std::string& document,
                                               std::uint64_t version) {
  const std::string config_type = calls::Type(handler);
  if (auto applied = calls::Apply(handler, document); !applied) {
    logger_.Error("config apply failed", "config_type", config_type, "error", applied.error());
    return base::Fail(applied.error());
  }
  // Marked before the steps that may still fail: the document is in effect from here on, and an
  // older stored one must not replace it.
  markApplied(config_type, version);
  auto actual = calls::GetActual(handler);
  if (!actual) {
    logger_.Warn("config applied but actual state unavailable", "config_type", config_type,
                 "version", version, "error", actual.error());
    publishAck(config_type, version, config::v1::SYNC_RESULT_PARTIAL, std::nullopt,
               "applied but actual state unavailable: " + actual.error().Message());
    return base::Fail(errAlreadyAcked);
  }
  auto hash = ComputeHash(*actual);
  if (!hash) {
    logger_.Warn("config applied but actual state is not valid JSON", "config_type", config_type,
                 "version", version, "error", hash.error());
    // The text is left out of this acknowledgement because it is no JSON; the two PARTIAL cases
    // below do carry the actual state.
    publishAck(config_type, version, config::v1::SYNC_RESULT_PARTIAL, std::nullopt,
               "applied but actual state is not valid JSON: " + hash.error().Message());
    return base::Fail(errAlreadyAcked);
  }
  if (!store_) {
    logger_.Warn("config store not initialized, cannot persist (applied in-memory only)",
                 "config_type", config_type, "version", version);
    publishAck(config_type, version, config::v1::SYNC_RESULT_PARTIAL, *actual,
               "config store not initialized");
    return base::Fail(errAlreadyAcked);
  }
  // On failure recordApplied keeps the document in memory until RetryMissed makes it due.
  if (auto recorded = recordApplied(config_type, *actual, version, *hash); !recorded) {
    logger_.Warn("failed to persist config (applied in-memory only)", "config_type", config_type,
                 "version", version, "error", recorded.error());
    publishAck(config_type, version, config::v1::SYNC_RESULT_PARTIAL, *actual,
               "applied in-memory but failed to persist");
    return base::Fail(errAlreadyAcked);
  }
  logger_.Info("config applied", "config_type", config_type, "version", version);
  return std::move(*actual);
}

// Answers a request for the owner's state without changing the owner. `expected_hash` is compared
// with the hash of the present state; when it is empty, the full document is sent. Callers hold
// the lock of the type.
void Manager::serveSnapshot(Handler& handler, std::uint64_t version,
                            const std::string& expected_hash) {
  const std::string config_type = calls::Type(handler);
  auto snapshot = calls::GetActual(handler);
  // A failed read is carried over into `hash`, so the branch below reports both a missing state
  // and one that is no JSON.
  auto hash =
      snapshot ? ComputeHash(*snapshot) : base::Result<std::string>(base::Fail(snapshot.error()));
  if (!hash) {
    logger_.Warn("snapshot state unavailable", "config_type", config_type, "version", version,
                 "error", hash.error());
    publishAck(config_type, version, config::v1::SYNC_RESULT_FAILED, std::nullopt,
               "actual state unavailable: " + hash.error().Message());
    clearStored(config_type, version);
    return;
  }
  if (!expected_hash.empty() && expected_hash == *hash) {
    logger_.Debug("snapshot unchanged", "config_type", config_type, "version", version);
    if (store_) {
      // Written even though the content is unchanged, because this call also marks the stored
      // request of this version as consumed.
      if (auto recorded = store_->SetApplied(config_type, *snapshot, version, *hash, version);
          !recorded) {
        logger_.Warn("failed to persist snapshot", "config_type", config_type, "error",
                     recorded.error());
      }
    }
    // Sends the hash alone, as the content matches what was expected. publishAck would leave the
    // hash empty here, since it derives it from the document.
    publishAckWithHash(config_type, version, config::v1::SYNC_RESULT_NO_CHANGE, std::nullopt, *hash,
                       "");
    return;
  }
  if (!store_) {
    publishAck(config_type, version, config::v1::SYNC_RESULT_PARTIAL, *snapshot,
               "config store not initialized");
    return;
  }
  // Goes to the store directly and not through recordApplied, so a snapshot that could not be
  // written is not kept for RetryMissed.
  if (auto recorded = store_->SetApplied(config_type, *snapshot, version, *hash, version);
      !recorded) {
    logger_.Warn("failed to persist snapshot", "config_type", config_type, "version", version,
                 "error", recorded.error());
    publishAck(config_type, version, config::v1::SYNC_RESULT_PARTIAL, *snapshot,
               "snapshot captured but failed to persist");
    return;
  }
  // With this mark loadApplied steps back and does not hand the snapshot to the owner as a
  // document to apply.
  markApplied(config_type, version);
  publishAck(config_type, version, config::v1::SYNC_RESULT_APPLIED, *snapshot, "");
}

// Publishes the owner's present state without a push to ask for it, under the version already
// applied in the row, so no new version arises. Without a store the version sent is 0.
base::Result<> Manager::RefreshSnapshot(const std::string& config_type) {
  Handler* handler = handlerFor(config_type);
  if (handler == nullptr)
    return base::Fail(base::Error("no handler registered for " + config_type));
  auto lock_of_type = typeLock(config_type);
  base::MutexLock lock(*lock_of_type);
  auto got = calls::GetActualOrNone(*handler);
  if (!got) return base::Fail(base::Wrapf(got.error(), "read actual state for {}", config_type));
  const std::optional<std::string>& actual = *got;
  if (!actual) {
    return base::Fail(base::Errorf("handler for {} returned nil actual state", config_type));
  }
  std::uint64_t version = 0;
  if (store_) {
    // Not through readRow: the error goes to the caller, and the type is not marked for a retry.
    auto row = store_->Get(config_type);
    if (!row) return base::Fail(base::Wrapf(row.error(), "read store entry for {}", config_type));
    // Without an applied slot there is no version to publish under; the call succeeds and sends
    // nothing.
    if (!row->has_value() || (*row)->AppliedVersion == 0) {
      logger_.Debug("snapshot refresh skipped, no applied slot to refresh", "config_type",
                    config_type);
      return {};
    }
    version = (*row)->AppliedVersion;
    auto hash = ComputeHash(*actual);
    if (!hash)
      return base::Fail(base::Wrapf(hash.error(), "hash actual state for {}", config_type));
    // The 0 says that no stored version is consumed, so a document waiting in that slot is left to
    // be applied.
    if (auto recorded = store_->SetApplied(config_type, *actual, version, *hash, 0); !recorded) {
      return base::Fail(base::Wrapf(recorded.error(), "persist snapshot for {}", config_type));
    }
  }
  publishAck(config_type, version, config::v1::SYNC_RESULT_APPLIED, *actual, "");
  return {};
}

void Manager::clearStored(const std::string& config_type, std::uint64_t version) {
  if (!store_) return;
  // A failure is merely logged, as the outcome of the attempt has already been acknowledged.
  if (auto cleared = store_->ClearStored(config_type, version); !cleared) {
    logger_.Warn("failed to clear stored slot after failed attempt", "config_type", config_type,
                 "version", version, "error", cleared.error());
  }
}

void Manager::publishAck(const std::string& config_type, std::uint64_t version, SyncResult result,
                         const std::optional<std::string>& actual,
                         const std::string& error_message) {
  std::string hash;
  // Without a document, or with one that is no JSON, the hash is sent empty.
  if (actual) hash = ComputeHash(*actual).value_or("");
  publishAckWithHash(config_type, version, result, actual, hash, error_message);
}

// Encodes the acknowledgement and publishes it under the type as topic. A failure of either step
// is logged and not returned, so callers go on as if it had been sent.
void Manager::publishAckWithHash(const std::string& config_type, std::uint64_t version,
                                 SyncResult result, const std::optional<std::string>& actual,
                                 const std::string& hash, const std::string& error_message) {
  config::v1::ConfigSyncAck ack;
  ack.set_config_type(config_type);
  ack.set_version(version);
  ack.set_result(result);
  if (actual) ack.set_actual_config(*actual);
  ack.set_actual_hash(hash);
  ack.set_error_message(error_message);
  ack.set_declaration_version(declaredVersion_);
  std::string payload;
  if (!ack.SerializeToString(&payload)) {
    logger_.Error("failed to marshal config sync ack", "config_type", config_type, "error",
                  base::Error("ack could not be encoded"));
    return;
  }
  const std::string result_name = config::v1::SyncResult_Name(result);
  // Repeats type, version and result as text beside the encoded payload, so they can be read
  // without decoding it.
  const std::map<std::string, std::string> metadata{
      {"config_type", config_type}, {"version", std::to_string(version)}, {"result", result_name}};
  logger_.Debug("publishing config sync ACK", "config_type", config_type, "version", version,
                "result", result_name);
  if (auto published = bus_->Publish(std::string(kAckExchange), config_type, payload, metadata);
      !published) {
    logger_.Error("failed to publish config sync ack", "config_type", config_type, "error",
                  published.error());
  }
}

// The pointer is borrowed from handlers_; null means that no owner has this type.
Handler* Manager::handlerFor(const std::string& config_type) const {
  for (const auto& handler : handlers_) {
    if (calls::Type(*handler) == config_type) return handler.get();
  }
  return nullptr;
}

// Gives each type one mutex, made at first use and kept, so that callers of the same type meet on
// the same one. typeMuMu_ guards the map alone and is free again before the caller locks the
// result; otherwise one slow type would hold up the others.
std::shared_ptr<base::Mutex> Manager::typeLock(const std::string& config_type) {
  base::MutexLock lock(typeMuMu_);
  auto& slot = typeMu_[config_type];
  if (!slot) slot = std::make_shared<base::Mutex>();
  return slot;
}

// Also true after a push that found the wanted state in place or after a recorded snapshot, since
// both set a mark.
bool Manager::appliedOnce(const std::string& config_type) const {
  return newestApplied(config_type).has_value();
}

// No mark gives nothing rather than 0, so a document applied under version 0 still counts as
// applied.
std::optional<std::uint64_t> Manager::newestApplied(const std::string& config_type) const {
  base::MutexLock lock(appliedOnceMu_);
  auto found = appliedOnce_.find(config_type);
  if (found == appliedOnce_.end()) return std::nullopt;
  return found->second;
}

void Manager::markApplied(const std::string& config_type, std::uint64_t version) {
  base::MutexLock lock(appliedOnceMu_);
  auto [found, added] = appliedOnce_.try_emplace(config_type, version);
  // Marks only rise: 5 after 7 leaves 7. A forced push of an older version thus does not lower the
  // bound that stored documents must exceed.
  if (!added) found->second = std::max(found->second, version);
}

}  // namespace belmoric::configsync
