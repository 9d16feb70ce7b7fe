#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/modules/plugin_runtime/hosttransition/host_transition_lifecycle.h"

namespace belmoric::plugin_runtime::testing {

// A lifecycle over a list of plugins in start order, each running or not, that writes down every
// stop and start ("stop z", "start x"). Stop makes a plugin not running and Start running,
// unless an error was set for it, which the call then returns (leaving the plugin as it was).
// OnCall runs a test's hook before each stop or start is carried out, with the entry it records.
// The holds of restarts are counted apart from the calls.
class RecordingLifecycle final : public hostTransitionLifecycle {
 public:
  explicit RecordingLifecycle(std::vector<hostTransitionPlugin> plugins);

  std::vector<hostTransitionPlugin> Snapshot() override;
  base::Result<> Start(const std::string& name) override;
  base::Result<> Stop(const std::string& name) override;
  void HoldRestarts(const std::vector<std::string>& names) override;
  void ReleaseRestarts(const std::vector<std::string>& names) override;

  void FailStop(const std::string& name, base::Error err);
  void FailStart(const std::string& name, base::Error err);
  void ClearFailures();
  void SetRunning(const std::string& name, bool running);
  void OnCall(std::function<void(const std::string& call)> hook);

  std::vector<std::string> Calls() const;
  void ClearCalls();
  // The plugins whose restarts are held, each as often as it is held, sorted.
  std::vector<std::string> RestartsHeld() const;

 private:
  // A start when `running_after`, a stop otherwise.
  base::Result<> carryOut(const std::string& verb, const std::string& name, bool running_after)
      BELMORIC_EXCLUDES(mu_);

  mutable base::Mutex mu_;
  std::vector<hostTransitionPlugin> plugins_ BELMORIC_GUARDED_BY(mu_);
  std::map<std::string, base::Error> stop_failures_ BELMORIC_GUARDED_BY(mu_);
  std::map<std::string, base::Error> start_failures_ BELMORIC_GUARDED_BY(mu_);
  std::function<void(const std::string&)> hook_ BELMORIC_GUARDED_BY(mu_);
  std::vector<std::string> calls_ BELMORIC_GUARDED_BY(mu_);
  std::multiset<std::string> restarts_held_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::plugin_runtime::testing
