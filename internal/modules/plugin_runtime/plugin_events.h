#pragma once

#include <string>
#include <string_view>

#include "internal/core/message_bus.h"
#include "internal/modules/plugin_runtime/health_publisher.h"
#include "internal/modules/plugin_runtime/runtime_env.h"

namespace belmoric::plugin_runtime {

// The lifecycle events of instances on "plugin.v1.event", and what follows an instance that has
// registered or ended: log forwarding to the "monitoring" plugin and a health snapshot. Holds no
// state of its own.
class PluginEvents {
 public:
  PluginEvents(RuntimeEnv& env, HealthPublisher& health) : env_(env), health_(health) {}

  // Topic "<event>.<identity>", empty payload; a failed publication is logged and lost.
  void publishPluginEvent(std::string_view event, const std::string& plugin_id,
                          const core::Metadata& metadata = {}) const;
  void onPluginReady(const std::string& name, const std::string& plugin_id);
  void onPluginStopped(const std::string& name, const std::string& plugin_id,
                       const StopReason& reason);

 private:
  RuntimeEnv& env_;
  HealthPublisher& health_;
};

}  // namespace belmoric::plugin_runtime
