#include "internal/modules/power_events_controller/power_settings.h"

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/config/setting_warning.h"

namespace belmoric::power_events_controller {

std::string powerEventKey(std::string_view event, std::string_view setting) {
  return fmt::format("power_events.{}.{}", event, setting);
}

bool boolPowerEventConfig(const logging::Logger& logger, std::string_view event,
                          std::string_view setting, bool fallback) {
  const std::string key = powerEventKey(event, setting);
  auto value = config::Get(key);
  if (!value) return fallback;
  return config::UsableOrWarn(logger, key, config::BoolSetting(*value)).value_or(fallback);
}

std::vector<std::string> getKeepRunningPlugins(const logging::Logger& logger,
                                               std::string_view event) {
  const std::string key = powerEventKey(event, "keep_running_plugins");
  auto value = config::Get(key);
  if (!value) {
    logger.Debug("no keep_running_plugins config found", "event_type", event);
    return {};
  }
  return config::UsableOrWarn(logger, key, config::StringListSetting(*value))
      .value_or(std::vector<std::string>{});
}

}  // namespace belmoric::power_events_controller
