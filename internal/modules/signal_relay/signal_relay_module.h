#pragma once

#include <string_view>

#include "internal/core/exchanges.h"
#include "internal/module/listener_module.h"

namespace belmoric::signal_relay {

inline constexpr std::string_view kModuleName = "agent-core:signal-relay";
inline constexpr std::string_view kSignalExchange = core::kSignalEventExchange;

// Takes in every signal that plugins publish on "signal.v1.events", which are to be relayed to the
// backend. The relay itself is not part of this module yet: for now it only receives the signals.
class signalRelayModule final : public module::ListenerModule {
 public:
  signalRelayModule();
};

}  // namespace belmoric::signal_relay
