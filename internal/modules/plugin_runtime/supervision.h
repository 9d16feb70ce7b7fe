#pragma once

#include <memory>
#include <string>

#include "internal/base/signal.h"
#include "internal/modules/plugin_runtime/child_process.h"
#include "internal/modules/plugin_runtime/instance_table.h"
#include "internal/modules/plugin_runtime/plugin_events.h"
#include "internal/modules/plugin_runtime/plugin_instance.h"
#include "internal/modules/plugin_runtime/plugin_release.h"
#include "internal/modules/plugin_runtime/restart_scheduler.h"
#include "internal/modules/plugin_runtime/runtime_env.h"
#include "internal/modules/plugin_runtime/session/stream_budget.h"
#include "internal/modules/plugin_runtime/settings.h"
#include "internal/modules/plugin_runtime/stream_monitor.h"

namespace belmoric::plugin_runtime {

// How the exit watcher reads an exit it did not ask for: the stop reason of the release, the
// kind the restart policy is given, and the exit code.
struct ExitClass {
  StopReason reason;
  std::string kind;
  int code = 0;
};

// The classification of an unplanned exit.
ExitClass classifyExit(const ChildExit& exit);

// The tasks of a launched instance: the serve task over its session, the reader of its standard
// error and the exit watcher, which hands an unplanned exit to the restart policy or releases the
// instance. They hold the instance until they end. Holds no state of its own but the count of the
// descriptors that the streams of all plugins hold.
class ProcessSupervision {
 public:
  ProcessSupervision(RuntimeEnv& env, const RuntimeSettings& settings, InstanceTable& table,
                     StreamMonitor& streams, RestartScheduler& restarts, PluginRelease& release,
                     PluginEvents& events)
      : env_(env),
        settings_(settings),
        table_(table),
        streams_(streams),
        restarts_(restarts),
        release_(release),
        events_(events) {}

  // Starts the tasks once the process has started.
  void startPluginMonitoringStdio(const std::shared_ptr<PluginInstance>& inst);

 private:
  void serveTask(const std::shared_ptr<PluginInstance>& inst);
  void exitWatcher(const std::shared_ptr<PluginInstance>& inst, const base::Signal& stderr_done);
  // Ends what is left of the exited plugin's process group, and the helpers of it that left the
  // group and came to the agent; false when some of them survived.
  bool endGroupRest(const PluginInstance& inst, ChildProcess& process);

  RuntimeEnv& env_;
  const RuntimeSettings& settings_;
  InstanceTable& table_;
  StreamMonitor& streams_;
  RestartScheduler& restarts_;
  PluginRelease& release_;
  PluginEvents& events_;
  // What the streams of all plugins hold, with what each running plugin's session holds besides,
  // shared with their sessions, which count their streams in and out.
  const std::shared_ptr<DescriptorCount> streamDescriptors_ = std::make_shared<DescriptorCount>();
};

}  // namespace belmoric::plugin_runtime
