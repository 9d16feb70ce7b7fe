#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/mutex.h"
#include "internal/base/one_shot.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/core/agent_config_interface.h"
#include "internal/core/message_bus.h"
#include "internal/core/reply_handler_query.h"
#include "internal/core/rpc_manager_interface.h"
#include "internal/logging/logger.h"
#include "internal/rpc/plugin_stream_state.h"
#include "proto/plugin/plugin.pb.h"

namespace belmoric::rpc {

// Waits that production leaves at their defaults and tests shorten.
struct RpcManagerOptions {
  // Bounds the wait for a stream's send slot and the wait for one send.
  std::chrono::nanoseconds wedge_timeout = std::chrono::seconds(10);
  // The wait for a plugin's reply when the settings give no positive request time-out.
  std::chrono::nanoseconds fallback_response_timeout = std::chrono::seconds(10);
};

// The one request router of the agent: module handlers per method, plugin handlers per method or
// per exchange, and the plugin leg (streams, pending requests, stop reasons).
//
// Locking: mu_ guards every table, shared by routing and exclusive for every change. It is never
// held while a handler runs, a send is under way or a reply is awaited; registrations keep it
// across the bus's Serve, which never calls back into the manager. The bus reaches the manager
// through a weak reference, so the manager may go before the bus.
class RpcManager final : public core::RpcManagerInterface,
                         public std::enable_shared_from_this<RpcManager> {
 public:
  // Use NewRpcManager. `agent_cfg` may be null and must outlive the manager.
  RpcManager(std::shared_ptr<core::MessageBus> bus, const core::ReplyHandlerQuery& handlers,
             const core::AgentConfigInterface* agent_cfg, RpcManagerOptions options);
  // Ends the idle stream senders and joins them; a sender still blocked in a transport send is
  // waited for.
  ~RpcManager() override;
  RpcManager(const RpcManager&) = delete;
  RpcManager& operator=(const RpcManager&) = delete;

  core::RpcReply HandleBusRequest(const std::string& exchange, const std::string& method,
                                  const std::string& source, const core::Metadata& metadata,
                                  const std::string& payload) override;
  void HandlePluginResponse(const std::string& plugin_id, ::plugin::v1::RpcCall call) override;
  base::Result<> RegisterModuleHandler(const std::string& module_id, const std::string& exchange,
                                       const std::string& method,
                                       core::RpcHandlerFunc handler) override;
  base::Result<> RegisterPluginHandler(const std::string& plugin_id, const std::string& exchange,
                                       const std::string& method_topic, bool wildcard) override;
  std::shared_ptr<core::PluginStreamHandle> RegisterPluginStream(
      const std::string& plugin_id, std::shared_ptr<core::PluginRpcStream> stream) override;
  void SetPluginStopReason(const std::string& plugin_id, const std::string& reason) override;
  base::Result<> UnregisterModuleHandler(const std::string& module_id, const std::string& exchange,
                                         const std::string& method) override;
  void UnregisterPluginHandler(const std::string& plugin_id) override;
  std::size_t PluginHandlerCount(const std::string& plugin_id) const override;
  bool UnregisterPluginStream(const std::string& plugin_id, std::uint64_t stream_id) override;

 private:
  // Heterogeneous lookup, so that routing finds entries without building strings.
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  using HandlerPtr = std::shared_ptr<const core::RpcHandlerFunc>;

  // A registered stream. `removed_with` is shared by the streams that replaced one another since
  // the plugin's last removal; the removal sets it, under the lock, to the reason quoted to the
  // pending requests, so that a request that found any of these streams just before fails with
  // the same reason.
  struct StreamRecord {
    std::shared_ptr<PluginStreamState> state;
    std::shared_ptr<std::optional<std::string>> removed_with;
  };

  // A plugin's reply, or the one made up when the plugin's stream went while the request waited.
  struct PluginResult {
    ::plugin::v1::RpcCall call;
    bool gone = false;
  };
  using ResponseSlot = base::OneShot<PluginResult>;

  struct RequestState {
    std::string plugin_id;
    std::shared_ptr<ResponseSlot> response;
  };

  // A failure the manager itself produced: no payload, origin "internal".
  static core::RpcReply InternalFailure(base::Error error);
  static base::Error NoHandlerError(const std::string& exchange, const std::string& method);

  base::Result<> ServeExchangeLocked(const std::string& exchange) BELMORIC_REQUIRES(mu_);
  // Hands the exchange back to the bus once no module or plugin handles anything on it, so that
  // the exchanges plugins name and leave cost nothing once left.
  void UnserveIfUnusedLocked(const std::string& exchange) BELMORIC_REQUIRES(mu_);
  bool ExchangeHasForeignHandlerLocked(const std::string& exchange) const
      BELMORIC_REQUIRES_SHARED(mu_);
  // Removes every handler of an earlier instance of `plugin_id`'s plugin when it holds any on
  // `exchange`.
  void RetireEarlierInstanceLocked(const std::string& exchange, const std::string& plugin_id)
      BELMORIC_REQUIRES(mu_);
  void RemovePluginHandlersLocked(const std::string& plugin_id) BELMORIC_REQUIRES(mu_);
  void CancelPendingRequestsForPluginLocked(const std::string& plugin_id, const std::string& reason)
      BELMORIC_REQUIRES(mu_);

  core::RpcReply ForwardToPlugin(const std::string& exchange, const std::string& method,
                                 const std::string& source, const core::Metadata& metadata,
                                 const std::string& payload, const std::string& plugin_id,
                                 std::shared_ptr<StreamRecord> record) BELMORIC_EXCLUDES(mu_);
  void RemovePendingRequest(const std::string& request_id) BELMORIC_EXCLUDES(mu_);
  std::chrono::nanoseconds ResponseTimeout() const;
  std::string GenerateRequestID();

  mutable base::SharedMutex mu_;
  const logging::Logger logger_;
  const std::shared_ptr<core::MessageBus> msg_bus_;
  StringMap<std::shared_ptr<StreamRecord>> plugin_streams_ BELMORIC_GUARDED_BY(mu_);
  StringMap<StringMap<std::string>> plugin_method_handlers_ BELMORIC_GUARDED_BY(mu_);
  StringMap<std::string> plugin_wildcard_handlers_ BELMORIC_GUARDED_BY(mu_);
  StringMap<StringMap<HandlerPtr>> module_method_handlers_ BELMORIC_GUARDED_BY(mu_);
  std::unordered_set<std::string, StringHash, std::equal_to<>> serving_exchanges_
      BELMORIC_GUARDED_BY(mu_);
  StringMap<RequestState> pending_requests_ BELMORIC_GUARDED_BY(mu_);
  StringMap<std::string> plugin_stop_reasons_ BELMORIC_GUARDED_BY(mu_);
  std::atomic<std::uint64_t> next_request_id_{0};
  const core::AgentConfigInterface* const agent_cfg_;

  const core::ReplyHandlerQuery& bus_handlers_;
  const RpcManagerOptions options_;
  // Closed by the destructor: idle stream senders end, and senders_ joins them.
  base::Signal closing_;
  base::TaskGroup senders_;
};

// The manager, or null (with an ERROR record) without a bus, or with a bus that cannot tell which
// exchanges already have a reply handler.
std::shared_ptr<RpcManager> NewRpcManager(std::shared_ptr<core::MessageBus> bus,
                                          const core::AgentConfigInterface* agent_cfg = nullptr,
                                          RpcManagerOptions options = {});

}  // namespace belmoric::rpc
