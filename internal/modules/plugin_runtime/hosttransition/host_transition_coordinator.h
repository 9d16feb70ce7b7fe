#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions.pb.h"
#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"
#include "internal/modules/plugin_runtime/hosttransition/host_transition_lifecycle.h"
#include "internal/modules/plugin_runtime/hosttransition/host_transition_store.h"

namespace belmoric::plugin_runtime {

// Plugins a preparation never stops: the one that drives the reboot and those it needs meanwhile.
bool isProtectedTransitionPlugin(std::string_view name);

// The checks of an identity a caller hands in: present (not null), protocol "v1", non-empty
// transition and action execution identifiers, a system reboot, a 32-byte intent hash.
base::Result<> validateHostTransitionIdentity(const actions::v1::HostTransitionIdentity* identity);

// The prepared transition the agent is expecting, as Expected reports it.
struct expectedHostTransition {
  actions::v1::HostTransitionIdentity identity;
  std::uint64_t revision = 0;
};

// Drains the workload plugins before a host reboot and brings them back afterwards, as a state
// machine whose every step is stored before the next begins: an interrupted preparation or
// restoration resumes where the store says it stopped, and a repeated request returns the
// recorded receipt instead of acting twice.
//
// Identities are passed by pointer; null stands for a request that carried none. Locks:
// preparationMu_ before mu_. A preparation holds mu_ only while it reads or writes the store, so
// queries are answered between its steps; Query, Restore and Expected hold mu_ throughout.
class hostTransitionCoordinator {
 public:
  // `wall` stamps the receipts; it outlives the coordinator.
  hostTransitionCoordinator(std::shared_ptr<hostTransitionStore> store,
                            std::shared_ptr<hostTransitionLifecycle> lifecycle,
                            const base::Clock& wall);

  base::Result<actions::v1::HostTransitionReceipt> Prepare(
      const actions::v1::HostTransitionIdentity* identity);
  base::Result<actions::v1::HostTransitionReceipt> Query(
      const actions::v1::HostTransitionIdentity* identity);
  base::Result<actions::v1::HostTransitionReceipt> Restore(
      const actions::v1::HostTransitionIdentity* identity, std::uint64_t expected_revision);
  std::optional<expectedHostTransition> Expected();

 private:
  base::Result<actions::v1::HostTransitionReceipt> continuePreparation(
      actions::v1::HostTransitionReceipt receipt) BELMORIC_REQUIRES(preparationMu_)
      BELMORIC_EXCLUDES(mu_);
  base::Result<actions::v1::HostTransitionReceipt> continueRestoration(
      actions::v1::HostTransitionReceipt receipt) BELMORIC_REQUIRES(mu_);
  // The next revision, stamped and stored.
  base::Result<> advance(actions::v1::HostTransitionReceipt& receipt) BELMORIC_REQUIRES(mu_);
  // Reads the receipt of the identity's transition, refusing one of another identity.
  base::Result<std::optional<actions::v1::HostTransitionReceipt>> readMatching(
      const actions::v1::HostTransitionIdentity& identity) BELMORIC_REQUIRES(mu_);
  base::Result<actions::v1::HostTransitionReceipt> readExisting(
      const actions::v1::HostTransitionIdentity& identity) BELMORIC_REQUIRES(mu_);
  // Remembers a PREPARED receipt as the expected transition.
  void rememberExpected(const actions::v1::HostTransitionReceipt& receipt) BELMORIC_REQUIRES(mu_);
  // A preparation that ended on an error holds nothing: a retry holds again.
  void releaseHold(const std::string& transition_id) BELMORIC_REQUIRES(mu_);
  actions::v1::HostTransitionReceipt newReceipt(
      const actions::v1::HostTransitionIdentity& identity);

  // One preparation at a time: a second one waits for the first and finds its receipt.
  base::Mutex preparationMu_ BELMORIC_ACQUIRED_BEFORE(mu_);
  // Serialises the reads and writes of the store with the expected transition they determine.
  base::Mutex mu_;
  const std::shared_ptr<hostTransitionStore> store_;
  const std::shared_ptr<hostTransitionLifecycle> lifecycle_;
  const base::Clock& wall_;
  std::optional<actions::v1::HostTransitionIdentity> expected_ BELMORIC_GUARDED_BY(mu_);
  std::uint64_t revision_ BELMORIC_GUARDED_BY(mu_) = 0;
  // The plugins whose restarts each transition this agent prepared holds, until its restoration
  // begins, its preparation ends on an error, or another transition is prepared.
  std::map<std::string, std::vector<std::string>> restartsHeld_ BELMORIC_GUARDED_BY(mu_);
};

std::unique_ptr<hostTransitionCoordinator> newHostTransitionCoordinator(
    std::shared_ptr<hostTransitionStore> store, std::shared_ptr<hostTransitionLifecycle> lifecycle,
    const base::Clock& wall);

}  // namespace belmoric::plugin_runtime
