#include "internal/modules/agent_config/plugins_handler.h"

#include <set>

#include "internal/base/go_quote.h"
#include "internal/config/defaults.h"
#include "internal/modules/agent_config/schemas.h"
#include "internal/pluginidentity/identity.h"

namespace belmoric::agent_config {

namespace {

constexpr std::string_view kPluginsContext = "invalid agent.plugins config JSON";

}  // namespace

base::Result<> PluginsHandler::Validate(std::string_view document) {
  if (auto required = requireFields(document, {"autostart"}); !required) {
    return base::Fail(base::Wrap(required.error(), "agent.plugins"));
  }
  auto config = ReadRecord(document, DecodePluginsConfig, kPluginsContext);
  if (!config) return base::Fail(config.error());
  const std::vector<std::string> names = config->Autostart.value_or(std::vector<std::string>{});
  std::set<std::string, std::less<>> seen;
  for (const std::string& name : names) {
    if (name.empty()) return base::Fail(base::Error("autostart entries must be non-empty"));
    if (!seen.insert(name).second) {
      return base::Fail(base::Errorf("duplicate autostart entry {}", base::GoQuote(name)));
    }
  }
  // A name is a path element of the plugin directory and the first part of an instance identity:
  // one that no identity can carry could never be started, and "../x" would leave the directory.
  for (const std::string& name : names) {
    if (!pluginidentity::validSegment(name)) {
      return base::Fail(base::Errorf("invalid autostart entry {}", base::GoQuote(name)));
    }
  }
  return {};
}

base::Result<> PluginsHandler::Apply(std::string_view document) {
  auto config = ReadRecord(document, DecodePluginsConfig, kPluginsContext);
  if (!config) return base::Fail(config.error());
  const std::vector<std::string> names = config->Autostart.value_or(std::vector<std::string>{});
  if (auto set = Overlay(settings_, "agent.plugins", names); !set) return set;
  if (OnApplied) OnApplied();
  return {};
}

base::Result<std::optional<std::string>> PluginsHandler::GetActual() {
  StringList configured =
      stringSliceFromConfig(settings_, "agent.plugins", config::FallbackAutostartPlugins());
  // The plugin manager never lets an emptied list empty its roster.
  if (!configured || configured->empty()) {
    if (!start_roster_.empty()) configured = start_roster_;
  }
  return EncodePluginsConfig(PluginsConfig{.Autostart = std::move(configured)});
}

std::string PluginsHandler::Schema() {
  return PluginsSchema();
}

}  // namespace belmoric::agent_config
