/*
 * Turns the message bus into a configuration store by giving the SDK's store a caller that sends
 * one bus request and returns its payload or error.
 */
#include "internal/configbridge/db_store.h"

#include "internal/core/exchanges.h"

namespace belmoric::configbridge {

std::shared_ptr<sdk::ConfigStore> NewDBStore(std::shared_ptr<core::MessageBus> bus,
                                             std::string source) {
  // The caller shares ownership of the bus, so the bus cannot go before it.
  return sdk::NewConfigStoreWithCaller(
      [bus = std::move(bus), source = std::move(source)](
          const std::string& method, const std::string& request) -> base::Result<std::string> {
        core::RpcReply reply = bus->Request(std::string(core::kDatabaseConfigExchange), method,
                                            source, {}, request, kStoreRequestTimeout);
        if (reply.error) return base::Fail(std::move(*reply.error));
        return std::move(reply.payload);
      });
}

}  // namespace belmoric::configbridge
