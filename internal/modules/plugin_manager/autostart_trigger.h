#pragma once

#include <memory>
#include <mutex>

#include "internal/base/task_group.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"

namespace belmoric::plugin_manager {

// Asks the plugin runtime to start the configured plugins, each time the agent announces the end
// of its start-up: "start_all_ordered" in its list form, on a task of its own so that the
// listener goes on receiving while the plugins start.
class AutostartTrigger {
 public:
  explicit AutostartTrigger(logging::Logger logger) : logger_(std::move(logger)) {}

  void SetBus(std::shared_ptr<core::MessageBus> bus);
  void Fire();
  // Waits for the requests under way.
  void Wait() { tasks_.Wait(); }

 private:
  const logging::Logger logger_;
  std::mutex mu_;
  std::shared_ptr<core::MessageBus> bus_;
  base::TaskGroup tasks_;
};

}  // namespace belmoric::plugin_manager
