#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/bus/socket/socket.h"
#include "internal/core/exchanges.h"
#include "internal/module/module.h"
#include "internal/modules/signal_relay/signal_relay_options.h"

namespace belmoric::signal_relay {

inline constexpr std::string_view kModuleName = "agent-core:signal-relay";
inline constexpr std::string_view kSignalExchange = core::kSignalEventExchange;
inline constexpr std::string_view kRelayMethod = "/belmoric.v1.SignalService/Relay";

// Carries the signals that plugins publish on "signal.v1.events", whatever their topic, to the
// backend through the api gateway: one request per accepted signal, best effort. Each source is
// rate-limited, oversized signals are dropped, and a signal that finds every forward slot taken
// is dropped rather than queued.
class signalRelayModule final : public module::Module {
 public:
  explicit signalRelayModule(SignalRelayOptions options = {});
  ~signalRelayModule() override;
  signalRelayModule(const signalRelayModule&) = delete;
  signalRelayModule& operator=(const signalRelayModule&) = delete;

  std::string Name() const override { return std::string(kModuleName); }
  base::Result<> Start(const base::Context& ctx, const std::string& name,
                       std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<const core::AgentConfigInterface> agent_config,
                       std::shared_ptr<core::RpcManagerInterface> rpc_manager) override;
  // Ends the receiving and the cleanup loop and waits for every forward in flight (each ends within
  // its time-out). Acts once; always succeeds.
  base::Result<> Stop() override;

  // What the loops and the forward tasks share.
  class Relay;

 private:
  const std::shared_ptr<Relay> relay_;
  bus::socket::SocketPtr subSocket_;
  base::Signal stopChan_;
  std::once_flag stopOnce_;
  // The cleanup loop.
  base::TaskGroup wg_;
};

}  // namespace belmoric::signal_relay
