/*
 * Turns the stored per-event power settings into typed values for the controller. Each reader
 * builds its key with powerEventKey and looks it up on every call, so a changed setting takes
 * effect at the next read. An unset or unusable value ends in a default, not in an error for the
 * caller.
 */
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
  // An unset key is normal and gives no warning; that is kept for values that are set but
  // unreadable.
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
  // A value of the wrong kind yields an empty list, just as an unset one does, so no plugin is
  // exempted.
  return config::UsableOrWarn(logger, key, config::StringListSetting(*value))
      .value_or(std::vector<std::string>{});
}

std::chrono::nanoseconds resumeCheckInterval(const logging::Logger& logger,
                                             std::chrono::nanoseconds fallback,
                                             std::chrono::nanoseconds resume_threshold) {
  const std::string key = powerEventKey("resume", "check_interval_seconds");
  auto value = config::Get(key);
  if (!value) return fallback;
  auto interval = config::UsableOrWarn(logger, key, config::SecondsSetting(*value));
  // UsableOrWarn has already logged this case; the range check below logs its own. With a
  // threshold of 300 s, 299 s is kept and 300 s refused.
  if (!interval) return fallback;
  // A detector that ticked without pause would take a core and tell nothing more; ticks as far
  // apart as the threshold would each look like a missed resume.
  if (*interval <= std::chrono::nanoseconds::zero() || *interval >= resume_threshold) {
    logger.Warn(
        "config value is not an interval above zero and below the resume threshold; "
        "default retained",
        "key", key, "setting", key, "value", *interval, "resume_threshold", resume_threshold,
        "default", fallback);
    return fallback;
  }
  return *interval;
}

}  // namespace belmoric::power_events_controller
