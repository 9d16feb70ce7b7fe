#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/core/plugin_stream_handle.h"
#include "internal/core/rpc_handler.h"

namespace belmoric::core {

// The identity of RegisterPluginHandler's refusal of an exchange that only another plugin may
// serve: "<name>.v1.control" belongs to plugin <name>.
inline const base::Error ErrHandlerPermissionDenied("permission denied");

// The RPC manager as the plugin host service and the modules see it: the router of every
// request/reply exchange that modules serve per method or that plugins serve, and the keeper of
// each plugin's RPC stream and of the requests waiting for a plugin's reply.
class RpcManagerInterface {
 public:
  virtual ~RpcManagerInterface() = default;

  // The routing function the manager hands to the bus for each exchange it serves.
  virtual RpcReply HandleBusRequest(const std::string& exchange, const std::string& method,
                                    const std::string& source, const Metadata& metadata,
                                    const std::string& payload) = 0;
  // A PLUGIN_RESPONSE that arrived on the stream of `plugin_id`.
  virtual void HandlePluginResponse(const std::string& plugin_id, ::plugin::v1::RpcCall call) = 0;
  virtual base::Result<> RegisterModuleHandler(const std::string& module_id,
                                               const std::string& exchange,
                                               const std::string& method,
                                               RpcHandlerFunc handler) = 0;
  virtual base::Result<> RegisterPluginHandler(const std::string& plugin_id,
                                               const std::string& exchange,
                                               const std::string& method_topic, bool wildcard) = 0;
  // Makes `stream` the plugin's current RPC stream, replacing an earlier one. A null stream is
  // refused with a null handle.
  virtual std::shared_ptr<PluginStreamHandle> RegisterPluginStream(
      const std::string& plugin_id, std::shared_ptr<PluginRpcStream> stream) = 0;
  // The reason quoted to requests that fail when the plugin's stream is next removed.
  virtual void SetPluginStopReason(const std::string& plugin_id, const std::string& reason) = 0;
  virtual base::Result<> UnregisterModuleHandler(const std::string& module_id,
                                                 const std::string& exchange,
                                                 const std::string& method) = 0;
  virtual void UnregisterPluginHandler(const std::string& plugin_id) = 0;
  // The handlers `plugin_id` holds: one per method it serves, one for each exchange it serves
  // whole.
  virtual std::size_t PluginHandlerCount(const std::string& plugin_id) const = 0;
  // Removes the plugin's stream when `stream_id` is 0 or names it; true when one was removed.
  virtual bool UnregisterPluginStream(const std::string& plugin_id, std::uint64_t stream_id) = 0;
};

}  // namespace belmoric::core
