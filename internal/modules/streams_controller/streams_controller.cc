#include "internal/modules/streams_controller/streams_controller.h"

#include <fmt/format.h>

#include "internal/module/not_implemented.h"

namespace belmoric::streams_controller {

StreamsController::StreamsController()
    : ListenerModule(kModuleName,
                     {.exchange = std::string(kEventExchange),
                      .prefixes = {std::string(kPingPrefix)},
                      .subscribe_context = fmt::format("failed to subscribe to ping events ({}{})",
                                                       kEventExchange, kPingPrefix),
                      .configure_context = "failed to configure ping subscription socket"},
                     module::LogReceivedEvent(kModuleName)) {}

base::Result<> StreamsController::Start(
    const base::Context& ctx, const std::string& name, std::shared_ptr<core::MessageBus> bus,
    std::shared_ptr<const core::AgentConfigInterface> agent_config,
    std::shared_ptr<core::RpcManagerInterface> rpc_manager) {
  const std::string exchange(kControlExchange);
  auto served = bus->Serve(exchange, module::NotImplementedHandler(logger()));
  if (!served) {
    return base::Fail(
        base::Wrapf(served.error(), "failed to start serving control exchange {}", exchange));
  }
  return ListenerModule::Start(ctx, name, std::move(bus), std::move(agent_config),
                               std::move(rpc_manager));
}

}  // namespace belmoric::streams_controller
