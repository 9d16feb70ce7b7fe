// Prints the schemas of the agent's configuration types and their built-in documents as one JSON
// object, {"<type>": {"schema": ..., "document": ...}}, for the schema check beside this file.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/config/defaults.h"
#include "internal/lifecyclepolicy/policy.h"
#include "internal/modules/agent_config/lifecycle_handler.h"
#include "internal/modules/agent_config/plugins_handler.h"
#include "internal/modules/agent_config/power_events_handler.h"
#include "internal/modules/agent_config/records.h"
#include "internal/modules/agent_config/runtime_handler.h"

namespace {

using namespace belmoric::agent_config;

// Builds the lifecycle document from the policy defaults, so the exported document follows them
// without a second copy of the numbers. The cast to seconds truncates: 1500 ms would become 1.
std::string BuiltInLifecycle() {
  LifecycleConfig config;
  for (const auto& [name, policy] : belmoric::lifecyclepolicy::Defaults()) {
    config[name] = {
        .DeferralCapSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(policy.DeferralCap).count(),
        .StopGraceSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(policy.StopGrace).count()};
  }
  return EncodeLifecycleConfig(config).value();
}

}  // namespace

int main() {
  PluginsHandler plugins;
  RuntimeHandler runtime;
  PowerEventsHandler power;
  LifecycleHandler lifecycle;
  // Holds plain pointers to the handlers above, which live until main returns.
  const std::vector<std::pair<belmoric::configsync::Handler*, std::string>> types = {
      {&plugins,
       EncodePluginsConfig({.Autostart = belmoric::config::FallbackAutostartPlugins()}).value()},
      {&runtime, EncodeRuntimeConfig(defaultRuntimeConfig()).value()},
      {&power, EncodePowerEventsConfig(defaultPowerEventsConfig()).value()},
      {&lifecycle, BuiltInLifecycle()},
  };
  // Starts as an object, since a default json value is null and would print as such if nothing
  // were added.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [handler, document] : types) {
    // Both texts are parsed so that they nest as JSON instead of quoted strings. Malformed text
    // throws, and as the output is printed only after the loop, no partial object is written.
    out[handler->Type()] = {{"schema", nlohmann::json::parse(handler->Schema())},
                            {"document", nlohmann::json::parse(document)}};
  }
  std::puts(out.dump().c_str());
  return 0;
}
