#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/mono_clock.h"
#include "internal/base/signal.h"
#include "internal/core/plugin_controller_interface.h"
#include "internal/modules/plugin_runtime/health_publisher.h"
#include "internal/modules/plugin_runtime/instance_table.h"
#include "internal/modules/plugin_runtime/plugin_events.h"
#include "internal/modules/plugin_runtime/plugin_instance.h"
#include "internal/modules/plugin_runtime/runtime_env.h"
#include "internal/modules/plugin_runtime/workload.h"

namespace belmoric::plugin_runtime {

// What the plugin host service reports about an instance's RPC stream and routing: admissions,
// closures, oversized messages and drains. A closed stream arms a monitor; a stream that stays
// closed past the recovery grace gets its process recycled: its context is cancelled, and a
// process that does not exit in time is killed. Holds no state of its own: the stream state is the
// instance's.
class StreamMonitor {
 public:
  StreamMonitor(RuntimeEnv& env, const InstanceTable& table, WorkloadStates& workloads,
                PluginEvents& events, HealthPublisher& health)
      : env_(env), table_(table), workloads_(workloads), events_(events), health_(health) {}

  // Admits the stream `factory` makes for a listed instance, registering it while the instance is
  // known to be listed; null when it is refused.
  std::shared_ptr<core::PluginStreamHandle> admitPluginRPCStreamAt(
      const std::string& plugin_id,
      const core::PluginControllerInterface::PluginStreamFactory& factory,
      base::MonoClock::time_point now);
  void notifyPluginRPCStreamClosedAt(const std::string& plugin_id, base::MonoClock::time_point now);
  void NotifyPluginOversizedMessage(const std::string& plugin_id, std::int64_t observed_bytes,
                                    std::int64_t limit_bytes);
  void NotifyPluginDraining(const std::string& plugin_id, const std::string& reason);
  // True once per disconnect, when its grace has expired.
  bool observePersistentRPCStreamDisconnect(PluginInstance& inst, base::MonoClock::time_point now);

 private:
  void armRPCStreamMonitor(const std::shared_ptr<PluginInstance>& inst,
                           base::MonoClock::time_point closed_at);
  void runRPCStreamMonitor(const std::shared_ptr<PluginInstance>& inst,
                           const base::Context& lifetime, std::shared_ptr<base::Signal> restored,
                           std::shared_ptr<base::Signal> done,
                           base::MonoClock::time_point deadline);
  void recoverPluginProcess(const std::shared_ptr<PluginInstance>& inst,
                            const base::Context& lifetime);

  RuntimeEnv& env_;
  const InstanceTable& table_;
  WorkloadStates& workloads_;
  PluginEvents& events_;
  HealthPublisher& health_;
};

}  // namespace belmoric::plugin_runtime
