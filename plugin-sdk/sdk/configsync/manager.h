#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"
#include "internal/logging/logger.h"
#include "plugin-sdk/sdk/configsync/interfaces.h"
#include "proto/config/config_sync.pb.h"

namespace belmoric::configsync {

inline constexpr std::string_view kSyncExchange = "config.v1.sync";
inline constexpr std::string_view kAckExchange = "config.v1.ack";

// Serves configuration types on behalf of their owners: declares each type to the configuration
// store, subscribes to its pushes, decides for each push whether to skip, refuse or apply it,
// records the outcome in the store and acknowledges it. At start it applies a document left
// waiting in the store and re-applies the last applied one, so an owner's state survives a restart.
// Pushes are taken in the order they come, whatever their versions; a document waiting in the
// store is applied only when its version is above what is in effect, so that an older one never
// replaces a newer one, however late it is found. An applied document that the store could not
// record is recorded when the store is back.
//
// Pushes of one type are handled one at a time (under the type's lock, held across store requests
// and the owner's calls); pushes of different types run in parallel on the bus's receive tasks.
// Receivers hold the engine alive; the host ends them by closing its bus.
//
// Locks: a type's lock (typeLock) makes its pushes, start-up steps and retries one at a time;
// helpers named *Locked take it as an argument, held. typeMuMu_ guards the table of type locks,
// appliedOnceMu_ the versions applied, missedMu_ what the store missed: each is held only for a
// look-up or a change of what it guards, with no other lock taken under it, and may be taken
// under a type lock. The handlers are registered before Initialize and only read after.
class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // `store` and `declarations` may be null. Without a logger the process default is used.
  static std::shared_ptr<Manager> NewManager(std::shared_ptr<Bus> bus, std::shared_ptr<Store> store,
                                             std::shared_ptr<DeclarationStore> declarations,
                                             std::optional<logging::Logger> logger,
                                             std::string declared_version);

  // Refuses a handler whose Type is empty. Every registration comes before Initialize.
  base::Result<> Register(std::shared_ptr<Handler> handler);

  // Declares, subscribes and runs the two start-up document steps, all four for one type before
  // the next. A closed `stop` ends the declaration back-off at once and starts no further step, so
  // a host stopping during start-up against a silent store waits for at most the request in flight.
  void Initialize(const base::Signal* stop = nullptr);

  // What the engine could not do because the store did not answer: the types whose declaration
  // failed, those whose row could not be read (a failed request, not a missing row), whose
  // waiting and persisted documents were not looked at, those whose dropped pushes could not be
  // recovered because their stored slot could not be read, and those whose applied document the
  // store did not record.
  struct Missed {
    std::vector<std::string> undeclared;
    std::vector<std::string> unread;
    std::vector<std::string> unrecovered;
    std::vector<std::string> unrecorded;
    bool empty() const {
      return undeclared.empty() && unread.empty() && unrecovered.empty() && unrecorded.empty();
    }
  };
  Missed MissedWork() const;
  // Does again, type by type in registration order, what the engine missed: declares the
  // undeclared types, records the applied documents that were not recorded (before any newer
  // push of the type is taken), recovers the dropped pushes and runs the two start-up document
  // steps for the unread types. What still fails stays missed. Hosts call it when the store is
  // ready again.
  void RetryMissed(const base::Signal* stop = nullptr);

  // Runs the declaration step for every handler, in registration order.
  void RedeclareAll();

  // Records and acknowledges the current actual state of a type whose state changed by itself.
  base::Result<> RefreshSnapshot(const std::string& config_type);

  // The first pause between declaration attempts (doubled after the second failure).
  void SetDeclareBackoff(std::chrono::nanoseconds backoff) { declareBackoff_ = backoff; }

 private:
  Manager(std::shared_ptr<Bus> bus, std::shared_ptr<Store> store,
          std::shared_ptr<DeclarationStore> declarations, logging::Logger logger,
          std::string declared_version);

  void declare(Handler& handler, const base::Signal* stop);
  void subscribe(const std::shared_ptr<Handler>& handler);
  // The start-up step for a waiting document; false when the row could not be read.
  bool processPending(Handler& handler);
  // Reads the row and applies the document waiting in its stored slot, with its acknowledgement,
  // unless that document is no newer than what is in effect: the version applied last in the row,
  // or the newest one applied since the engine started. Every path that applies a stored slot
  // (start-up, the retry when the store returns, the recovery of dropped pushes) goes through it,
  // so the newest document wins in whatever order they run. False when the row could not be
  // read.
  bool applyStoredLocked(Handler& handler, base::Mutex& type_mu) BELMORIC_REQUIRES(type_mu);
  // Records again the applied document that the store did not record, once the store is back.
  void recordDueLocked(const std::string& config_type, base::Mutex& type_mu)
      BELMORIC_REQUIRES(type_mu);
  void loadApplied(Handler& handler);
  // The bus dropped pushes of the type that came faster than they were handled: the newest
  // desired document waits in the stored slot, and is applied and acknowledged from there.
  void recoverDroppedPushes(Handler& handler, std::uint64_t dropped);
  void handlePush(const std::string& topic, const std::string& payload);
  // The actual document after a successful apply, or the failure; errAlreadyAcked when a PARTIAL
  // acknowledgement has already gone out.
  base::Result<std::string> applyConfig(Handler& handler, const std::string& document,
                                        std::uint64_t version);
  void serveSnapshot(Handler& handler, std::uint64_t version, const std::string& expected_hash);
  void clearStored(const std::string& config_type, std::uint64_t version);
  void publishAck(const std::string& config_type, std::uint64_t version,
                  config::v1::SyncResult result, const std::optional<std::string>& actual,
                  const std::string& error_message);
  void publishAckWithHash(const std::string& config_type, std::uint64_t version,
                          config::v1::SyncResult result, const std::optional<std::string>& actual,
                          const std::string& hash, const std::string& error_message);

  // Records `actual` as applied with `version`; whether the store took it is remembered for the
  // retry.
  base::Result<> recordApplied(const std::string& config_type, const std::string& actual,
                               std::uint64_t version, const std::string& hash);

  Handler* handlerFor(const std::string& config_type) const;
  // The lock of a type, made at its first use and kept for the engine's lifetime.
  std::shared_ptr<base::Mutex> typeLock(const std::string& config_type)
      BELMORIC_EXCLUDES(typeMuMu_);
  bool appliedOnce(const std::string& config_type) const BELMORIC_EXCLUDES(appliedOnceMu_);
  // The newest version applied since the engine started; none when the type was not applied.
  std::optional<std::uint64_t> newestApplied(const std::string& config_type) const
      BELMORIC_EXCLUDES(appliedOnceMu_);
  void markApplied(const std::string& config_type, std::uint64_t version)
      BELMORIC_EXCLUDES(appliedOnceMu_);
  // The row of a type; a failed request also marks the type unread.
  base::Result<std::optional<Entry>> readRow(const std::string& config_type);

  const std::shared_ptr<Bus> bus_;
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<DeclarationStore> declarations_;
  const logging::Logger logger_;
  const std::string declaredVersion_;
  std::vector<std::shared_ptr<Handler>> handlers_;
  base::Mutex typeMuMu_;
  std::map<std::string, std::shared_ptr<base::Mutex>> typeMu_ BELMORIC_GUARDED_BY(typeMuMu_);
  // The applied-once set, with the newest version applied of each type.
  mutable base::Mutex appliedOnceMu_;
  std::map<std::string, std::uint64_t> appliedOnce_ BELMORIC_GUARDED_BY(appliedOnceMu_);

  // An applied document that the store did not record, kept until it is recorded. `due` once the
  // store has come back: the next push of the type records it first.
  struct Unrecorded {
    std::string actual;
    std::uint64_t version = 0;
    std::string hash;
    bool due = false;
  };
  // What the engine missed (MissedWork).
  mutable base::Mutex missedMu_;
  std::set<std::string> undeclaredTypes_ BELMORIC_GUARDED_BY(missedMu_);
  std::set<std::string> unreadTypes_ BELMORIC_GUARDED_BY(missedMu_);
  // Types whose stored slot a drop recovery could not read; read again at the next retry, so
  // that the newest dropped push is not lost.
  std::set<std::string> unrecoveredDrops_ BELMORIC_GUARDED_BY(missedMu_);
  std::map<std::string, Unrecorded> unrecorded_ BELMORIC_GUARDED_BY(missedMu_);
  std::chrono::nanoseconds declareBackoff_ = std::chrono::milliseconds(500);
};

}  // namespace belmoric::configsync
