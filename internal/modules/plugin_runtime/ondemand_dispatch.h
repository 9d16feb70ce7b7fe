#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/core/message_bus.h"

// Commands on "api.v1.ondemand": the topic is the method, one "_" and the plugin name, and the
// command goes to the plugin's own control exchange, started first when no instance can take it.
namespace belmoric::plugin_runtime {

// Where one on-demand command goes.
struct PluginRoute {
  std::string PluginName;
  // PluginName + ".v1.control".
  std::string Exchange;
  std::string Method;
};

// The route of `topic`: exactly one "_", with a non-empty method before it and a non-empty plugin
// name after it.
base::Result<PluginRoute> ParseTopic(std::string_view topic);

// A command ready to be forwarded.
struct OnDemandCommand {
  PluginRoute route;
  std::string payload;
  core::Metadata metadata{};
};

// One start of a plugin for its commands, in flight. Commands that arrive meanwhile wait here, not
// on a worker each; the start forwards them, or drops them with its error, when it has ended.
struct OnDemandStart {
  // Closed once the start, readiness wait included, has ended; `err` is written before.
  base::Signal done;
  std::optional<base::Error> err;
  // Guarded by the runtime's startingMu.
  std::vector<OnDemandCommand> waiting;
};

}  // namespace belmoric::plugin_runtime
