#pragma once

#include <string_view>

#include "internal/module/listener_module.h"

namespace belmoric::logging_config {

inline constexpr std::string_view kModuleName = "agent-core:logging-config";

// Takes in the ready events of the "database" plugin, on each of which the stored log levels are
// to be applied. Applying them belongs to the log-level configuration, which this module does not
// hold yet: for now it only receives the events.
class LoggingConfigModule final : public module::ListenerModule {
 public:
  LoggingConfigModule();
};

}  // namespace belmoric::logging_config
