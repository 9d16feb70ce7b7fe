#pragma once

#include <string_view>

#include "internal/module/listener_module.h"

namespace belmoric::streams_controller {

inline constexpr std::string_view kModuleName = "agent-core:streams-controller";
inline constexpr std::string_view kControlExchange = "stream.v1.control";
inline constexpr std::string_view kEventExchange = "stream.v1.event";
inline constexpr std::string_view kPingPrefix = "ping.";

// Serves "stream.v1.control" and takes in the participants' pings on "stream.v1.event". Brokering
// streams is not part of this module yet: every control method is refused as not implemented, so
// no stream ever exists, and pings are only received.
class StreamsController final : public module::ListenerModule {
 public:
  StreamsController();

  base::Result<> Start(const base::Context& ctx, const std::string& name,
                       std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<const core::AgentConfigInterface> agent_config,
                       std::shared_ptr<core::RpcManagerInterface> rpc_manager) override;
};

}  // namespace belmoric::streams_controller
