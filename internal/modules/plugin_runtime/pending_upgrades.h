#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/modules/plugin_runtime/control_records.h"

namespace belmoric::plugin_runtime {

// The upgrades the plugin manager has reported deferred, by plugin name; in memory only. A stop or
// a new start of the plugin leaves its record alone: only the plugin manager replaces or clears
// it.
//
// Guarded by pendingUpgradesMu_, the last lock of the runtime: taken after the instance table's
// when the health snapshot reads a running plugin's record.
class PendingUpgrades {
 public:
  // Replaces the record of `status.plugin` whole.
  void set(const PendingUpgradeStatus& status);
  void clear(const std::string& name);
  std::optional<PendingUpgradeStatus> pendingUpgradeFor(const std::string& name) const;

 private:
  mutable base::Mutex pendingUpgradesMu_;
  std::map<std::string, PendingUpgradeStatus> pendingUpgrades_
      BELMORIC_GUARDED_BY(pendingUpgradesMu_);
};

}  // namespace belmoric::plugin_runtime
