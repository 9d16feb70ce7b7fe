/*
 * Keeps the latest upgrade status for each plugin name, with one mutex held through each
 * operation, so that a reader gets a whole record, old or new.
 */
#include "internal/modules/plugin_runtime/pending_upgrades.h"

namespace belmoric::plugin_runtime {

void PendingUpgrades::set(const PendingUpgradeStatus& status) {
  base::MutexLock lock(pendingUpgradesMu_);
  pendingUpgrades_[status.plugin] = status;
}

void PendingUpgrades::clear(const std::string& name) {
  base::MutexLock lock(pendingUpgradesMu_);
  pendingUpgrades_.erase(name);
}

std::optional<PendingUpgradeStatus> PendingUpgrades::pendingUpgradeFor(
    const std::string& name) const {
  base::MutexLock lock(pendingUpgradesMu_);
  auto found = pendingUpgrades_.find(name);
  if (found == pendingUpgrades_.end()) return std::nullopt;
  // A copy, which stays valid after the lock is released.
  return found->second;
}

}  // namespace belmoric::plugin_runtime
