/*
 * Runs the module's life cycle: Start registers the request handler on the bus and launches a
 * watcher task, and Stop ends that task. The handler works on the shared state alone, while the
 * watcher uses the module itself and so must finish before the module goes away.
 */
#include "internal/modules/agent_control/agent_control.h"

#include <utility>

#include "internal/module/stop_wait.h"

namespace belmoric::agent_control {

agentControlModule::agentControlModule() : state_(std::make_shared<ControlState>()) {}

agentControlModule::~agentControlModule() {
  // Repeats the two steps of Stop, because the watcher captures this; after an earlier Stop both
  // have nothing left to do.
  stop_chan_.Close();
  wg_.Wait();
}

base::Result<> agentControlModule::Start(const base::Context& ctx, const std::string&,
                                         std::shared_ptr<core::MessageBus> bus,
                                         std::shared_ptr<const core::AgentConfigInterface>,
                                         std::shared_ptr<core::RpcManagerInterface>) {
  // Set before Serve, since a request may arrive as soon as the handler is registered.
  state_->msgBus = bus;
  const logging::Logger& logger = state_->logger;
  logger.Debug("starting");
  const std::string exchange(kControlExchange);
  // Captures the state rather than this, so a handler the bus still holds stays valid after the
  // module is destroyed.
  auto served = bus->Serve(
      exchange, [state = state_](const std::string& exchange, const std::string& method,
                                 const std::string& caller, const core::Metadata& metadata,
                                 const std::string& payload) {
        return handleRpcRequest(*state, exchange, method, caller, metadata, payload);
      });
  if (!served) {
    logger.Error("error serving rpc handler", "exchange", exchange, "error", served.error());
    return base::Fail(base::Wrap(served.error(), "failed to serve agent control RPC handler"));
  }
  logger.Debug("started and serving control requests", "exchange", exchange);
  wg_.Go("agent-control-watcher", [this, ctx] {
    if (module::WaitForStop(stop_chan_, ctx) == module::StopCause::kStopSignal) {
      state_->logger.Info("stop signal received");
    } else {
      state_->logger.Info("context cancelled, stop initiated externally");
    }
  });
  return {};
}

base::Result<> agentControlModule::Stop() {
  state_->logger.Info("agent control stopping");
  stop_chan_.Close();
  wg_.Wait();
  state_->logger.Info("agent control stopped");
  return {};
}

}  // namespace belmoric::agent_control
