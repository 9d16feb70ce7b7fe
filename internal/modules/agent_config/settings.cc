/*
 * Reads typed values from the configuration through a pair of replaceable functions, and writes
 * single keys back through the same pair. Each reader looks its key up once and gives the caller's
 * fallback when the key is absent or its value does not convert, so reading reports no error.
 * Writing does report failure, as a wrapped result.
 */
#include "internal/modules/agent_config/settings.h"

#include <cmath>
#include <utility>

#include "internal/config/config.h"
#include "internal/config/setting_values.h"
#include "internal/config/trust_anchor.h"

namespace belmoric::agent_config {

Settings ProcessSettings() {
  return {.Get = [](std::string_view key) { return config::Get(key); },
          .Set = [](std::string_view key,
                    const config::Value& value) { return config::Set(key, value); }};
}

StringList stringSliceFromConfig(const Settings& settings, std::string_view key,
                                 const std::vector<std::string>& fallback) {
  const std::optional<config::Value> value = settings.Get(key);
  if (value) {
    if (auto strings = config::StringListSetting(*value, config::TextAs::kWrongKind)) {
      return *std::move(strings);
    }
  }
  // An empty fallback becomes nullopt here, so "no list" stays distinct from a stored list that
  // converted above.
  if (fallback.empty()) return std::nullopt;
  return fallback;
}

std::int64_t intFromConfig(const Settings& settings, std::string_view key, std::int64_t fallback) {
  const std::optional<config::Value> value = settings.Get(key);
  if (!value) return fallback;
  // A number of a request arrives as a JSON number, which may have a fraction.
  if (value->is_number_float()) {
    // Truncation comes before the range check: 30.9 gives 30 and -2.7 gives -2. Casting a double
    // outside the target range is undefined behaviour, so the check must precede the cast.
    const double whole = std::trunc(value->get<double>());
    // 2^63 itself is out of range; below -2^63 too. NaN fails both comparisons.
    if (!(whole >= -0x1p63 && whole < 0x1p63)) return fallback;
    return static_cast<std::int64_t>(whole);
  }
  return config::IntegerSetting(*value, config::TextAs::kWrongKind).value_or(fallback);
}

bool boolFromConfig(const Settings& settings, std::string_view key, bool fallback) {
  const std::optional<config::Value> value = settings.Get(key);
  if (!value) return fallback;
  return config::BoolSetting(*value, config::TextAs::kWrongKind).value_or(fallback);
}

PowerEventPolicy powerPolicyFromConfig(const Settings& settings, std::string_view event,
                                       const PowerEventPolicy& fallback) {
  const std::string prefix = "power_events." + std::string(event);
  // An absent fallback list is passed on as an empty vector, which stringSliceFromConfig turns
  // back into an absent one. For "sleep" the first key is
  // "power_events.sleep.keep_running_plugins".
  return {.KeepRunningPlugins = stringSliceFromConfig(
              settings, prefix + ".keep_running_plugins",
              fallback.KeepRunningPlugins.value_or(std::vector<std::string>{})),
          .StopPlugins = boolFromConfig(settings, prefix + ".stop_plugins", fallback.StopPlugins),
          .NotifyBackend =
              boolFromConfig(settings, prefix + ".notify_backend", fallback.NotifyBackend)};
}

base::Result<> Overlay(const Settings& settings, std::string_view key, const config::Value& value) {
  // Checked before Set, so a refused key never reaches the store.
  if (auto anchor = config::RefuseTrustAnchorChange(key); !anchor) {
    return base::Fail(base::Wrap(anchor.error(), "overlay " + std::string(key)));
  }
  if (auto set = settings.Set(key, value); !set) {
    return base::Fail(base::Wrap(set.error(), "overlay " + std::string(key)));
  }
  return {};
}

}  // namespace belmoric::agent_config
