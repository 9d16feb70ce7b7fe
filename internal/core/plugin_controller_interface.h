#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/core/plugin_stream_handle.h"

namespace plugin::v1 {
class RestartPolicy;
}  // namespace plugin::v1

namespace belmoric::core {

// The plugin runtime as a plugin's gRPC service sees it: the service reports what the plugin
// tells it and asks the runtime to admit each new RPC stream. Every operation takes the
// runtime's own locks; none of them calls back into the service.
class PluginControllerInterface {
 public:
  // Registers a newly opened RPC stream with the RPC manager; null when that failed.
  using PluginStreamFactory = std::function<std::shared_ptr<PluginStreamHandle>()>;

  virtual ~PluginControllerInterface() = default;

  // Calls `factory` for a running instance whose process the runtime has not committed to
  // recycling, and returns its handle; null when the stream is not admitted.
  virtual std::shared_ptr<PluginStreamHandle> AdmitPluginRPCStream(
      const std::string& plugin_id, const PluginStreamFactory& factory) = 0;
  virtual void NotifyPluginDraining(const std::string& plugin_id, const std::string& reason) = 0;
  // The plugin sent a message above the message-size ceiling; its stream is being reset.
  virtual void NotifyPluginOversizedMessage(const std::string& plugin_id,
                                            std::int64_t observed_bytes,
                                            std::int64_t limit_bytes) = 0;
  // The plugin's RPC stream was removed from the RPC manager.
  virtual void NotifyPluginRpcStreamClosed(const std::string& plugin_id) = 0;
  virtual void NotifyPluginWorkloadState(const std::string& plugin_id, bool busy,
                                         const std::string& workload_class,
                                         const std::string& detail) = 0;
  // `policy` is the manifest's restart policy, or null when the manifest declares none.
  virtual base::Result<> UpdateRestartPolicyFromManifest(
      const std::string& plugin_id, const ::plugin::v1::RestartPolicy* policy) = 0;
};

}  // namespace belmoric::core
