/*
 * Sends `start_all_ordered` with an empty payload from a task and logs the outcome. Fire copies
 * the bus under the lock and requests without holding it; while no bus is set it does nothing.
 */
#include "internal/modules/plugin_manager/autostart_trigger.h"

#include <chrono>

#include "internal/core/exchanges.h"

namespace belmoric::plugin_manager {

namespace {

constexpr std::chrono::seconds kStartAllTimeout{300};

}  // namespace

void AutostartTrigger::SetBus(std::shared_ptr<core::MessageBus> bus) {
  std::lock_guard lock(mu_);
  bus_ = std::move(bus);
}

void AutostartTrigger::Fire() {
  std::shared_ptr<core::MessageBus> bus;
  {
    std::lock_guard lock(mu_);
    bus = bus_;
  }
  if (!bus) return;
  // The task holds its own reference to the bus, so a later SetBus does not affect it.
  tasks_.Go("autostart-request", [this, bus] {
    core::RpcReply reply =
        bus->Request(std::string(core::kPluginControlExchange), "start_all_ordered",
                     "plugin_manager", {}, "", kStartAllTimeout);
    if (!reply.ok()) {
      logger_.Error("autostart request failed", "error", reply.error);
      return;
    }
    logger_.Debug("autostart request answered", "reply", reply.payload);
  });
}

}  // namespace belmoric::plugin_manager
