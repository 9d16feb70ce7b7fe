#pragma once

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/mono_clock.h"
#include "internal/core/message_bus.h"
#include "internal/core/rpc_handler.h"
#include "internal/modules/plugin_runtime/control_records.h"
#include "internal/modules/plugin_runtime/instance_table.h"
#include "internal/modules/plugin_runtime/plugin_starts.h"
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
  // The "start" request for one plugin with the given metadata, as a start of `sequence`.
  using StartRequest =
      std::function<core::RpcReply(const std::string& name, const core::Metadata& metadata,
                                   const PluginStarts::Sequence* sequence)>;

  OrderedStart(RuntimeEnv& env, const PluginVersions& versions, const InstanceTable& table,
               PluginStarts& starts, PluginStopper& stopper, StartRequest start)
      : env_(env),
        versions_(versions),
        table_(table),
        starts_(starts),
        stopper_(stopper),
        start_(std::move(start)) {}

  // The reply payload; never an error. No further plugin is started once a stop of one of the
  // plugins has begun or the requester has stopped waiting for the reply, at `deadline`.
  core::RpcReply startAllOrdered(
      const AutostartRequest& request,
      base::MonoClock::time_point deadline = base::MonoClock::time_point::max());

 private:
  // For each position of `ordered`, the names that the plugins after it require.
  std::vector<std::set<std::string>> buildRemainingRequires(
      const std::vector<std::string>& ordered);

  RuntimeEnv& env_;
  const PluginVersions& versions_;
  const InstanceTable& table_;
  PluginStarts& starts_;
  PluginStopper& stopper_;
  const StartRequest start_;
};

// Says why `sequence` ended before it started `next`.
void logSequenceEnd(const logging::Logger& logger, const PluginStarts::Sequence& sequence,
                    const std::string& next);

}  // namespace belmoric::plugin_runtime
