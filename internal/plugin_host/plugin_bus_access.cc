/*
 * Ends the forwarding queue's work and reads the drop counters, neither under mu_.
 */
#include "internal/plugin_host/plugin_bus_access.h"

namespace belmoric::plugin_host {

void PluginBusAccess::Stop() {
  forwarding_->Stop();
}

DropTotals PluginBusAccess::droppedMessageTotals() const {
  // In DropTotals's field order; the loads are separate, so concurrent drops may show in part.
  return DropTotals{dropped_full_.load(), dropped_cancelled_.load(), dropped_nil_chan_.load(),
                    dropped_malformed_.load(), dropped_teardown_.load()};
}

}  // namespace belmoric::plugin_host
