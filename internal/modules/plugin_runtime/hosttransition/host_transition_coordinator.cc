/*
 * Stops the plugins before a host reboot and starts them again afterwards, keeping progress in a
 * stored receipt. Prepare creates or resumes the receipt and stops plugins in reverse start order;
 * Restore starts the drained ones in the opposite order. Each outcome is stored under a new
 * revision before the next plugin is handled, so an interrupted run can continue from the receipt.
 * preparationMu_ lets one preparation run at a time, while mu_ guards the receipt steps, the
 * restart holds and the expected transition.
 */
#include "internal/modules/plugin_runtime/hosttransition/host_transition_coordinator.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "internal/actionsproto/enum_text.h"
#include "internal/modules/plugin_runtime/hosttransition/host_transition_errors.h"
#include "internal/modules/plugin_runtime/hosttransition/host_transition_evidence.h"

namespace belmoric::plugin_runtime {
namespace {

namespace v1 = actions::v1;
using v1::HostTransitionIdentity;
using v1::HostTransitionReceipt;

constexpr std::size_t kIntentHashBytes = 32;

bool sameIdentity(const HostTransitionIdentity& a, const HostTransitionIdentity& b) {
  // All five fields must agree, so a transition id reused for another execution or intent does not
  // match.
  return a.protocol_version() == b.protocol_version() && a.transition_id() == b.transition_id() &&
         a.action_execution_id() == b.action_execution_id() && a.action_type() == b.action_type() &&
         a.canonical_intent_hash() == b.canonical_intent_hash();
}

bool failedPreparation(v1::PluginPreparationOutcome outcome) {
  // Outcomes such as a preserved dependency belong neither to this group nor to the stopped one.
  return outcome == v1::PLUGIN_PREPARATION_OUTCOME_FAILED ||
         outcome == v1::PLUGIN_PREPARATION_OUTCOME_TIMED_OUT;
}

bool stoppedPreparation(v1::PluginPreparationOutcome outcome) {
  return outcome == v1::PLUGIN_PREPARATION_OUTCOME_STOPPED ||
         outcome == v1::PLUGIN_PREPARATION_OUTCOME_ALREADY_STOPPED;
}

bool failedRestoration(v1::PluginRestorationOutcome outcome) {
  return outcome == v1::PLUGIN_RESTORATION_OUTCOME_FAILED ||
         outcome == v1::PLUGIN_RESTORATION_OUTCOME_TIMED_OUT;
}

std::set<std::string> runningNames(const std::vector<hostTransitionPlugin>& snapshot) {
  std::set<std::string> running;
  for (const auto& plugin : snapshot) {
    if (plugin.Running) running.insert(plugin.Name);
  }
  return running;
}

void stamp(google::protobuf::Timestamp& out, std::chrono::system_clock::time_point when) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  // Rounding down instead of towards zero keeps the nanoseconds non-negative for times before the
  // epoch: -1.5 s becomes -2 seconds and 500,000,000 nanoseconds.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  out.set_seconds(seconds.count());
  out.set_nanos(static_cast<std::int32_t>((since_epoch - seconds).count()));
}

template <class Outcome>
void record(v1::PluginHostTransitionOutcome& plugin, const hostTransitionResult<Outcome>& result,
            void (v1::PluginHostTransitionOutcome::*set)(Outcome)) {
  (plugin.*set)(result.outcome);
  if (result.failure) *plugin.mutable_failure() = *result.failure;
}

}  // namespace

bool isProtectedTransitionPlugin(std::string_view name) {
  return name == "actions" || name == "database" || name == "api-gateway";
}

base::Result<> validateHostTransitionIdentity(const HostTransitionIdentity* identity) {
  // The null test comes first because the later conditions read through the pointer. Only a system
  // reboot is accepted as the action.
  if (identity == nullptr || identity->protocol_version() != "v1" ||
      identity->transition_id().empty() || identity->action_execution_id().empty() ||
      identity->action_type() != v1::ACTION_TYPE_SYSTEM_REBOOT ||
      identity->canonical_intent_hash().size() != kIntentHashBytes) {
    return base::Fail(base::Error("invalid host transition identity"));
  }
  return {};
}

hostTransitionCoordinator::hostTransitionCoordinator(
    std::shared_ptr<hostTransitionStore> store, std::shared_ptr<hostTransitionLifecycle> lifecycle,
    const base::Clock& wall)
    : store_(std::move(store)), lifecycle_(std::move(lifecycle)), wall_(wall) {}

base::Result<HostTransitionReceipt> hostTransitionCoordinator::Prepare(
    const HostTransitionIdentity* identity) {
  // Held until the last plugin is handled, so a second call waits and then finds the finished
  // receipt. mu_ is taken only for short steps, which lets Query answer while plugins are being
  // stopped.
  base::MutexLock preparation(preparationMu_);
  if (auto valid = validateHostTransitionIdentity(identity); !valid)
    return base::Fail(valid.error());
  HostTransitionReceipt receipt;
  {
    base::MutexLock lock(mu_);
    auto stored = readMatching(*identity);
    if (!stored) return base::Fail(stored.error());
    if (*stored) {
      // Repeating a finished preparation returns the stored receipt and stops nothing, even if
      // that preparation failed.
      if ((*stored)->state() != v1::HOST_TRANSITION_RECEIPT_STATE_PREPARING) {
        rememberExpected(**stored);
        return std::move(**stored);
      }
      receipt = std::move(**stored);
    } else {
      receipt = newReceipt(*identity);
      // The receipt is stored before any plugin is stopped, so an interruption cannot leave
      // stopped plugins without a record of them.
      if (auto put = store_->Put(receipt); !put) return base::Fail(put.error());
    }
  }
  return continuePreparation(std::move(receipt));
}

HostTransitionReceipt hostTransitionCoordinator::newReceipt(
    const HostTransitionIdentity& identity) {
  HostTransitionReceipt receipt;
  *receipt.mutable_identity() = identity;
  receipt.set_revision(1);
  receipt.set_state(v1::HOST_TRANSITION_RECEIPT_STATE_PREPARING);
  const auto now = wall_.Now();
  stamp(*receipt.mutable_created_at(), now);
  stamp(*receipt.mutable_updated_at(), now);
  // Stopped in reverse start order, so that a plugin goes before those it was started after.
  const std::vector<hostTransitionPlugin> snapshot = lifecycle_->Snapshot();
  for (std::size_t i = snapshot.size(); i-- > 0;) {
    const hostTransitionPlugin& plugin = snapshot[i];
    auto* outcome = receipt.add_plugins();
    outcome->set_plugin_name(plugin.Name);
    // The order counts from 1 for the plugin started last: with three plugins, index 2 gets 1 and
    // index 0 gets 3.
    outcome->set_preparation_order(static_cast<std::uint32_t>(snapshot.size() - i));
    outcome->set_restoration(v1::PLUGIN_RESTORATION_OUTCOME_NOT_REQUESTED);
    // Unspecified means still undecided, and continuePreparation acts on exactly those entries.
    outcome->set_preparation(!plugin.Running ? v1::PLUGIN_PREPARATION_OUTCOME_ALREADY_STOPPED
                             : isProtectedTransitionPlugin(plugin.Name)
                                 ? v1::PLUGIN_PREPARATION_OUTCOME_PRESERVED_DEPENDENCY
                                 : v1::PLUGIN_PREPARATION_OUTCOME_UNSPECIFIED);
  }
  return receipt;
}

base::Result<HostTransitionReceipt> hostTransitionCoordinator::continuePreparation(
    HostTransitionReceipt receipt) {
  // Before the plugins are looked at: a crashed plugin whose restart is pending, listed as
  // already stopped, must not come back while the host is prepared for its reboot, nor one
  // that crashes while the others are stopped.
  std::vector<std::string> drained;
  for (const auto& plugin : receipt.plugins()) {
    if (plugin.preparation() != v1::PLUGIN_PREPARATION_OUTCOME_PRESERVED_DEPENDENCY) {
      drained.push_back(plugin.plugin_name());
    }
  }
  const std::string id = receipt.identity().transition_id();
  bool hold;
  // The holds of a transition prepared before, which this one replaces.
  std::vector<std::vector<std::string>> replaced;
  {
    base::MutexLock lock(mu_);
    // Nothing is inserted when this transition already has a hold, so a resumed preparation does
    // not hold the same restarts twice.
    hold = restartsHeld_.emplace(id, drained).second;
    if (hold) {
      // The old holds are only moved out here; they are released below, once mu_ is free.
      std::erase_if(restartsHeld_, [&](auto& held) {
        if (held.first == id) return false;
        replaced.push_back(std::move(held.second));
        return true;
      });
    }
  }
  if (hold) lifecycle_->HoldRestarts(drained);
  for (const auto& names : replaced)
    lifecycle_->ReleaseRestarts(names);
  // Read again after the hold is in place, because a resumed receipt may describe an earlier state
  // of the plugins.
  const std::set<std::string> running = runningNames(lifecycle_->Snapshot());
  for (auto& plugin : *receipt.mutable_plugins()) {
    // Recorded as stopped and running again (a restarted agent's autostart brings back what an
    // interrupted run stopped): decided anew, so that a prepared receipt means every plugin it
    // lists is stopped.
    if (stoppedPreparation(plugin.preparation()) && running.contains(plugin.plugin_name())) {
      plugin.set_preparation(v1::PLUGIN_PREPARATION_OUTCOME_UNSPECIFIED);
    }
    if (plugin.preparation() != v1::PLUGIN_PREPARATION_OUTCOME_UNSPECIFIED) continue;
    if (running.contains(plugin.plugin_name())) {
      // A failed stop does not end the loop: it is recorded, the other plugins are still stopped,
      // and the final state reflects it.
      auto stopped = lifecycle_->Stop(plugin.plugin_name());
      record(plugin, preparationResult(stopped ? std::nullopt : std::optional(stopped.error())),
             &v1::PluginHostTransitionOutcome::set_preparation);
    } else {
      // Undecided but not running: it may have exited by itself, or an earlier run may have
      // stopped it without getting to store the outcome. The result says that the stop is
      // unconfirmed.
      record(plugin, unconfirmedPreparationResult(),
             &v1::PluginHostTransitionOutcome::set_preparation);
    }
    base::MutexLock lock(mu_);
    if (auto advanced = advance(receipt); !advanced) {
      // Without a stored outcome the preparation gives up and lets restarts happen again. The
      // stored receipt is still in the preparing state, so a later Prepare resumes it and takes a
      // new hold.
      releaseHold(id);
      return base::Fail(advanced.error());
    }
  }
  base::MutexLock lock(mu_);
  // One failed or timed-out stop fails the whole preparation. The restart hold stays in either
  // case, until a restoration or the preparation of another transition releases it.
  const bool incomplete = std::ranges::any_of(receipt.plugins(), [](const auto& plugin) {
    return failedPreparation(plugin.preparation());
  });
  if (incomplete) {
    receipt.set_state(v1::HOST_TRANSITION_RECEIPT_STATE_PREPARATION_FAILED);
    *receipt.mutable_failure() = preparationIncompleteFailure();
  } else {
    receipt.set_state(v1::HOST_TRANSITION_RECEIPT_STATE_PREPARED);
  }
  // With two running plugins to stop, the receipt starts at revision 1, reaches 3 after the stops
  // and is stored here as 4.
  if (auto advanced = advance(receipt); !advanced) {
    releaseHold(id);
    return base::Fail(advanced.error());
  }
  rememberExpected(receipt);
  return receipt;
}

void hostTransitionCoordinator::releaseHold(const std::string& transition_id) {
  // Taking the entry out of the map makes a second call do nothing. The caller must hold mu_.
  if (auto held = restartsHeld_.extract(transition_id)) lifecycle_->ReleaseRestarts(held.mapped());
}

base::Result<HostTransitionReceipt> hostTransitionCoordinator::Query(
    const HostTransitionIdentity* identity) {
  base::MutexLock lock(mu_);
  if (auto valid = validateHostTransitionIdentity(identity); !valid)
    return base::Fail(valid.error());
  auto receipt = readExisting(*identity);
  // Looking up a prepared receipt also sets the expected transition again, for instance after the
  // process has restarted.
  if (receipt) rememberExpected(*receipt);
  return receipt;
}

base::Result<HostTransitionReceipt> hostTransitionCoordinator::Restore(
    const HostTransitionIdentity* identity, std::uint64_t expected_revision) {
  // Held through all the starts, so Query and Expected wait until the restoration returns.
  base::MutexLock lock(mu_);
  if (auto valid = validateHostTransitionIdentity(identity); !valid)
    return base::Fail(valid.error());
  auto stored = readExisting(*identity);
  if (!stored) return stored;
  HostTransitionReceipt receipt = std::move(*stored);
  // A caller with an outdated revision gets the current receipt back unchanged, not an error, in
  // the states that check it.
  const bool current = receipt.revision() == expected_revision;
  switch (receipt.state()) {
    case v1::HOST_TRANSITION_RECEIPT_STATE_RESTORING:
      // An interrupted restoration is finished whatever revision the caller last saw.
      return continueRestoration(std::move(receipt));
    case v1::HOST_TRANSITION_RECEIPT_STATE_RESTORATION_FAILED:
      if (!current) return receipt;
      for (auto& plugin : *receipt.mutable_plugins()) {
        if (!failedRestoration(plugin.restoration())) continue;
        // Only failed plugins are reset, so a retry leaves alone those already started. The old
        // failure is cleared here because a later success would not overwrite it.
        plugin.set_restoration(v1::PLUGIN_RESTORATION_OUTCOME_NOT_REQUESTED);
        plugin.clear_failure();
      }
      break;
    case v1::HOST_TRANSITION_RECEIPT_STATE_PREPARED:
    case v1::HOST_TRANSITION_RECEIPT_STATE_PREPARATION_FAILED:
      if (!current) return receipt;
      break;
    case v1::HOST_TRANSITION_RECEIPT_STATE_PREPARING:
      if (!current) return receipt;
      // The stops are not all decided yet, so there is no complete list of what to start again.
      return base::Fail(base::Errorf("host transition receipt is not restorable in state {}",
                                     actionsproto::EnumText(receipt.state())));
    default:
      // RESTORED is final; a state this build does not know is left alone as well.
      return receipt;
  }
  receipt.set_state(v1::HOST_TRANSITION_RECEIPT_STATE_RESTORING);
  receipt.clear_failure();
  // The restoring state is stored before the first start, so that a call after an interruption
  // takes the first case above and continues.
  if (auto advanced = advance(receipt); !advanced) return base::Fail(advanced.error());
  return continueRestoration(std::move(receipt));
}

base::Result<HostTransitionReceipt> hostTransitionCoordinator::continueRestoration(
    HostTransitionReceipt receipt) {
  // The restoration is what brings the drained plugins back; from here on a crash is restarted
  // as at any other time.
  if (auto held = restartsHeld_.extract(receipt.identity().transition_id())) {
    lifecycle_->ReleaseRestarts(held.mapped());
  }
  std::vector<v1::PluginHostTransitionOutcome*> drained;
  // Plugins that were already stopped or were preserved are left out: the preparation did not
  // bring them down.
  for (auto& plugin : *receipt.mutable_plugins()) {
    const auto preparation = plugin.preparation();
    // A stop that failed or timed out may have stopped the plugin all the same.
    if (preparation == v1::PLUGIN_PREPARATION_OUTCOME_STOPPED || failedPreparation(preparation)) {
      drained.push_back(&plugin);
    }
  }
  // The plugin stopped last comes first, which gives back the original start order. The pointers
  // stay valid because no plugin is added to the receipt from here on.
  std::ranges::stable_sort(drained, std::greater<>{},
                           &v1::PluginHostTransitionOutcome::preparation_order);
  const std::set<std::string> running = runningNames(lifecycle_->Snapshot());
  bool incomplete = false;
  for (std::size_t k = 0; k < drained.size(); ++k) {
    v1::PluginHostTransitionOutcome& plugin = *drained[k];
    // Decided by an earlier run: not started again, but a failure recorded then still counts
    // towards the final state.
    if (plugin.restoration() != v1::PLUGIN_RESTORATION_OUTCOME_NOT_REQUESTED) {
      incomplete = incomplete || failedRestoration(plugin.restoration());
      continue;
    }
    // Counted over all drained plugins, including skipped ones, so a resumed run gives the same
    // numbers. If orders 1 and 3 were stopped, 3 gets restoration order 1 and 1 gets 2.
    plugin.set_restoration_order(static_cast<std::uint32_t>(k + 1));
    if (running.contains(plugin.plugin_name())) {
      plugin.set_restoration(v1::PLUGIN_RESTORATION_OUTCOME_ALREADY_RUNNING);
    } else {
      auto started = lifecycle_->Start(plugin.plugin_name());
      incomplete = incomplete || !started;
      record(plugin, restorationResult(started ? std::nullopt : std::optional(started.error())),
             &v1::PluginHostTransitionOutcome::set_restoration);
    }
    if (auto advanced = advance(receipt); !advanced) return base::Fail(advanced.error());
  }
  if (incomplete) {
    receipt.set_state(v1::HOST_TRANSITION_RECEIPT_STATE_RESTORATION_FAILED);
    *receipt.mutable_failure() = restorationIncompleteFailure();
  } else {
    receipt.set_state(v1::HOST_TRANSITION_RECEIPT_STATE_RESTORED);
  }
  if (auto advanced = advance(receipt); !advanced) return base::Fail(advanced.error());
  // The transition is no longer expected once its final state is stored, whether it was restored
  // or failed. If storing fails, the expectation stays.
  expected_.reset();
  revision_ = 0;
  return receipt;
}

std::optional<expectedHostTransition> hostTransitionCoordinator::Expected() {
  base::MutexLock lock(mu_);
  // Empty until Prepare or Query has seen a prepared receipt, and again after a restoration has
  // run to its end.
  if (!expected_) return std::nullopt;
  return expectedHostTransition{*expected_, revision_};
}

base::Result<> hostTransitionCoordinator::advance(HostTransitionReceipt& receipt) {
  // The caller's receipt changes before it is stored, so after a failure it is one revision ahead
  // of the store and must be dropped, as all callers do. They also hold mu_.
  receipt.set_revision(receipt.revision() + 1);
  stamp(*receipt.mutable_updated_at(), wall_.Now());
  return store_->Put(receipt);
}

base::Result<std::optional<HostTransitionReceipt>> hostTransitionCoordinator::readMatching(
    const HostTransitionIdentity& identity) {
  // An unknown id gives an empty optional, which is no error here: Prepare then creates a receipt,
  // while readExisting turns it into a not-found error.
  auto stored = store_->Get(identity.transition_id());
  if (!stored) return stored;
  if (*stored && !sameIdentity((*stored)->identity(), identity)) {
    return base::Fail(ErrHostTransitionIdentityMismatch);
  }
  return stored;
}

base::Result<HostTransitionReceipt> hostTransitionCoordinator::readExisting(
    const HostTransitionIdentity& identity) {
  auto stored = readMatching(identity);
  if (!stored) return base::Fail(stored.error());
  if (!*stored) return base::Fail(ErrHostTransitionNotFound);
  return std::move(**stored);
}

void hostTransitionCoordinator::rememberExpected(const HostTransitionReceipt& receipt) {
  // A receipt in any other state leaves the previous expectation as it is.
  if (receipt.state() != v1::HOST_TRANSITION_RECEIPT_STATE_PREPARED) return;
  expected_ = receipt.identity();
  revision_ = receipt.revision();
}

std::unique_ptr<hostTransitionCoordinator> newHostTransitionCoordinator(
    std::shared_ptr<hostTransitionStore> store, std::shared_ptr<hostTransitionLifecycle> lifecycle,
    const base::Clock& wall) {
  return std::make_unique<hostTransitionCoordinator>(std::move(store), std::move(lifecycle), wall);
}

}  // namespace belmoric::plugin_runtime
