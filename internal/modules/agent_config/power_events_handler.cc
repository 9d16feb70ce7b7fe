/*
 * Stores the power-event policies as flat settings keys and rebuilds the nested document from
 * them. Apply decodes over the built-in policies, flattens the result into a sorted map and writes
 * it key by key. GetActual reads the same keys with the same built-in policies as fallbacks.
 * Validate keeps nothing: it tests only that the six sections are present and that values have the
 * right kind.
 */
#include "internal/modules/agent_config/power_events_handler.h"

#include <map>

#include "internal/modules/agent_config/schemas.h"

namespace belmoric::agent_config {

namespace {

constexpr std::string_view kContext = "invalid agent.power-events config JSON";

void AddPolicy(std::map<std::string, config::Value>& keys, std::string_view event,
               const PowerEventPolicy& policy) {
  const std::string prefix = "power_events." + std::string(event);
  // An unset list is stored as an empty one, so the key holds a list in either case.
  keys[prefix + ".keep_running_plugins"] =
      policy.KeepRunningPlugins.value_or(std::vector<std::string>{});
  keys[prefix + ".stop_plugins"] = policy.StopPlugins;
  keys[prefix + ".notify_backend"] = policy.NotifyBackend;
}

}  // namespace

base::Result<> PowerEventsHandler::Validate(std::string_view document) {
  if (auto required = requireFields(
          document, {"sleep", "suspend", "hibernate", "resume", "screen_off", "screen_on"});
      !required) {
    return base::Fail(base::Wrap(required.error(), "agent.power-events"));
  }
  // The record is a scratch target, since only the decoding error matters. There are no ranges to
  // check because the members are booleans and string lists.
  PowerEventsConfig config;
  return ReadDocument(document, DecodePowerEventsConfig, kContext, config);
}

base::Result<> PowerEventsHandler::Apply(std::string_view document) {
  // Starting from the built-in policies means a section that is null or missing keeps them:
  // "screen_off": null stores stop_plugins false and notify_backend true. Apply does not call
  // Validate, so the required-section check is not part of it.
  PowerEventsConfig config = defaultPowerEventsConfig();
  if (auto read = ReadDocument(document, DecodePowerEventsConfig, kContext, config); !read) {
    return read;
  }
  // Key order: byte order of the keys.
  std::map<std::string, config::Value> keys;
  AddPolicy(keys, "sleep", config.Sleep);
  AddPolicy(keys, "suspend", config.Suspend);
  AddPolicy(keys, "hibernate", config.Hibernate);
  keys["power_events.resume.notify_backend"] = config.Resume.NotifyBackend;
  keys["power_events.screen_off.stop_plugins"] = config.ScreenOff.StopPlugins;
  keys["power_events.screen_off.notify_backend"] = config.ScreenOff.NotifyBackend;
  keys["power_events.screen_on.notify_backend"] = config.ScreenOn.NotifyBackend;
  // The map puts the hibernate keys first although they were added third. A failed write returns
  // at once and leaves the earlier keys written.
  for (const auto& [key, value] : keys) {
    if (auto set = Overlay(settings_, key, value); !set) return set;
  }
  return {};
}

base::Result<std::optional<std::string>> PowerEventsHandler::GetActual() {
  const PowerEventsConfig defaults = defaultPowerEventsConfig();
  const PowerEventsConfig actual{
      .Sleep = powerPolicyFromConfig(settings_, "sleep", defaults.Sleep),
      .Suspend = powerPolicyFromConfig(settings_, "suspend", defaults.Suspend),
      .Hibernate = powerPolicyFromConfig(settings_, "hibernate", defaults.Hibernate),
      .Resume = {.NotifyBackend = boolFromConfig(settings_, "power_events.resume.notify_backend",
                                                 defaults.Resume.NotifyBackend)},
      .ScreenOff = {.StopPlugins = boolFromConfig(settings_, "power_events.screen_off.stop_plugins",
                                                  defaults.ScreenOff.StopPlugins),
                    .NotifyBackend =
                        boolFromConfig(settings_, "power_events.screen_off.notify_backend",
                                       defaults.ScreenOff.NotifyBackend)},
      .ScreenOn = {.NotifyBackend =
                       boolFromConfig(settings_, "power_events.screen_on.notify_backend",
                                      defaults.ScreenOn.NotifyBackend)}};
  return EncodePowerEventsConfig(actual);
}

std::string PowerEventsHandler::Schema() {
  return PowerEventsSchema();
}

}  // namespace belmoric::agent_config
