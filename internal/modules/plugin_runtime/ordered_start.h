#pragma once

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/message_bus.h"
#include "internal/core/rpc_handler.h"
#include "internal/modules/plugin_runtime/control_records.h"
#include "internal/modules/plugin_runtime/instance_table.h"
#include "internal/modules/plugin_runtime/plugin_stop.h"
#include "internal/modules/plugin_runtime/plugin_versions.h"
#include "internal/modules/plugin_runtime/runtime_env.h"

namespace belmoric::plugin_runtime {

// The ordered form of "start_all_ordered": the named plugins start one by one in the order given,
// each through the "start" request with the fallback allowed, and only a plugin that a later one
// requires is waited for until it is ready. The first launch that fails ends the sequence; a
// plugin that announces its start failed is stopped and the sequence goes on. Holds no state of
// its own.
class OrderedStart {
 public:
  // The "start" request for one plugin with the given metadata.
  using StartRequest =
      std::function<core::RpcReply(const std::string& name, const core::Metadata& metadata)>;

  OrderedStart(RuntimeEnv& env, const PluginVersions& versions, const InstanceTable& table,
               PluginStopper& stopper, StartRequest start)
      : env_(env),
        versions_(versions),
        table_(table),
        stopper_(stopper),
        start_(std::move(start)) {}

  // The reply payload; never an error.
  core::RpcReply startAllOrdered(const AutostartRequest& request);

 private:
  // For each position of `ordered`, the names that the plugins after it require.
  std::vector<std::set<std::string>> buildRemainingRequires(
      const std::vector<std::string>& ordered);

  RuntimeEnv& env_;
  const PluginVersions& versions_;
  const InstanceTable& table_;
  PluginStopper& stopper_;
  const StartRequest start_;
};

}  // namespace belmoric::plugin_runtime
