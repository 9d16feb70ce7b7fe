#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/core/agent_config_interface.h"
#include "internal/core/message_bus.h"
#include "internal/core/rpc_manager_interface.h"
#include "internal/logging/logger.h"
#include "internal/modules/plugin_runtime/process_group_ledger.h"
#include "internal/modules/plugin_runtime/runtime_options.h"

namespace belmoric::plugin_runtime {

// What every part of the runtime shares: the options it was made with, the services Start hands
// it, the module's stop and the tasks of the module and of its instances.
//
// The services and the start context are set by Start before it serves anything or starts a
// task, and only read afterwards.
struct RuntimeEnv {
  explicit RuntimeEnv(PluginRuntimeOptions options)
      : options(std::move(options)), logger(logging::NewModuleLogger(kModuleName)) {}
  RuntimeEnv(const RuntimeEnv&) = delete;
  RuntimeEnv& operator=(const RuntimeEnv&) = delete;

  // The module's stop has begun or its start context has ended.
  bool moduleEnding() const { return module_context.IsDone() || module_stop.IsClosed(); }

  // Logs a start of `plugin` that failed: at ERROR, unless the runtime refused it because it is
  // stopping, which is the shutdown's doing and no fault to report.
  void logStartFailure(logging::Message message, const std::string& plugin,
                       const base::Error& error) const {
    if (module_stop.IsClosed()) {
      logger.Debug("plugin start refused: the runtime is stopping", "plugin", plugin, "error",
                   error);
    } else {
      logger.Error(message, "plugin", plugin, "error", error);
    }
  }

  const PluginRuntimeOptions options;
  const logging::Logger logger;
  // Opened by Start before it serves anything.
  ProcessGroupLedger plugin_groups{logger};

  std::shared_ptr<core::MessageBus> bus;
  std::shared_ptr<core::RpcManagerInterface> rpc_manager;
  std::shared_ptr<const core::AgentConfigInterface> agent_config;
  base::Context module_context = base::Context::Background();

  // Closed once by Stop.
  base::Signal module_stop;
  // Closed by the destructor: tasks that would wait for a process without limit end.
  base::Signal destroying;
  // Joined by Stop and by the destructor, before anything the tasks touch goes.
  base::TaskGroup tasks;
};

}  // namespace belmoric::plugin_runtime
