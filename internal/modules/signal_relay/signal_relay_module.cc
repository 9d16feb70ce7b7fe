#include "internal/modules/signal_relay/signal_relay_module.h"

#include <fmt/format.h>

namespace belmoric::signal_relay {

signalRelayModule::signalRelayModule()
    : ListenerModule(kModuleName,
                     {.exchange = std::string(kSignalExchange),
                      .prefixes = {},
                      .subscribe_context = fmt::format("subscribe to {}", kSignalExchange)},
                     module::LogReceivedEvent(kModuleName)) {}

}  // namespace belmoric::signal_relay
