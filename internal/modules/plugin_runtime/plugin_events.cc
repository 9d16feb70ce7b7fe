#include <string>

#include "internal/modules/plugin_runtime/plugin_runtime.h"

namespace belmoric::plugin_runtime {

void PluginRuntime::publishPluginEvent(std::string_view event, const std::string& plugin_id,
                                       const core::Metadata& metadata) {
  if (!messageBus_) {
    logger_.Warn("plugin event publication unavailable", "reason", "message bus is not initialized",
                 "action", "verify plugin runtime initialization");
    return;
  }
  const std::string topic = std::string(event) + "." + plugin_id;
  if (auto published = messageBus_->Publish(std::string(kEventExchange), topic,
                                            std::string(kModuleName), metadata, "");
      !published) {
    logger_.Error("failed to publish event", "topic", topic, "error", published.error());
  }
}

}  // namespace belmoric::plugin_runtime
