/*
 * Asks the plugin runtime over the message bus for the identity of a plugin's instance.
 */
#include "internal/modules/plugin_manager/running_instance.h"

#include "internal/core/exchanges.h"
#include "internal/modules/plugin_manager/autostart_sequence.h"

namespace belmoric::plugin_manager {

std::string runningInstanceID(core::MessageBus& bus, const std::string& name) {
  core::RpcReply reply =
      bus.Request(std::string(core::kPluginControlExchange), "get_plugin_instance_id",
                  std::string(kRequestSource), {}, name, kRunningInstanceTimeout);
  // A failed request gives the same empty text as a plugin that does not run, so callers cannot
  // tell the two apart.
  if (!reply.ok()) return "";
  return reply.payload;
}

}  // namespace belmoric::plugin_manager
