#pragma once

#include <string>
#include <vector>

#include "internal/base/result.h"

namespace belmoric::plugin_runtime {

// One plugin as the coordinator sees it.
struct hostTransitionPlugin {
  std::string Name;
  // The plugin has an instance in the runtime's table.
  bool Running = false;

  bool operator==(const hostTransitionPlugin&) const = default;
};

// How the coordinator stops and starts plugins; the plugin runtime provides it.
class hostTransitionLifecycle {
 public:
  virtual ~hostTransitionLifecycle() = default;
  // Every plugin that has registered since the agent started, in the order of its first
  // registration, then any other plugin with an instance, by name.
  virtual std::vector<hostTransitionPlugin> Snapshot() = 0;
  // Success once the plugin has registered or when it already had an instance; an error wrapping
  // ErrHostTransitionOperationTimedOut when its registration timed out.
  virtual base::Result<> Start(const std::string& name) = 0;
  // Success when the plugin was stopped within its graceful deadline;
  // ErrHostTransitionPluginStopUnconfirmed when it had no instance to stop; an error wrapping
  // ErrHostTransitionOperationTimedOut when the stop ran past its deadline.
  virtual base::Result<> Stop(const std::string& name) = 0;
  // From now until as many releases, no restart after a crash brings back one of `names`, and
  // those already pending are dropped: the plugins a preparation drains stay down until their
  // restoration begins.
  virtual void HoldRestarts(const std::vector<std::string>& names) = 0;
  virtual void ReleaseRestarts(const std::vector<std::string>& names) = 0;
};

}  // namespace belmoric::plugin_runtime
