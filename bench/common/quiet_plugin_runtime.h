#pragma once

#include <memory>
#include <string>

#include "internal/core/plugin_controller_interface.h"

namespace belmoric::bench {

// The plugin runtime as a plugin's service sees it, doing nothing: for benchmarks that serve a
// plugin without supervising it.
class QuietPluginRuntime final : public core::PluginControllerInterface {
 public:
  std::shared_ptr<core::PluginStreamHandle> AdmitPluginRPCStream(
      const std::string&, const PluginStreamFactory& factory) override {
    return factory ? factory() : nullptr;
  }
  void NotifyPluginDraining(const std::string&, const std::string&) override {}
  void NotifyPluginOversizedMessage(const std::string&, std::int64_t, std::int64_t) override {}
  void NotifyPluginRpcStreamClosed(const std::string&) override {}
  void NotifyPluginWorkloadState(const std::string&, bool, const std::string&,
                                 const std::string&) override {}
  base::Result<> UpdateRestartPolicyFromManifest(const std::string&,
                                                 const ::plugin::v1::RestartPolicy*) override {
    return {};
  }
};

}  // namespace belmoric::bench
