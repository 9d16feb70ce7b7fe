#include "internal/modules/power_events_controller/power_settings.h"

#include <fmt/format.h>

#include "internal/base/go_parse.h"
#include "internal/base/go_strings.h"
#include "internal/config/config.h"

namespace belmoric::power_events_controller {
namespace {

// The type name an operator sees for a stored value of each kind.
std::string_view valueTypeName(const config::Value& value) {
  switch (value.type()) {
    case config::Value::value_t::boolean:
      return "bool";
    case config::Value::value_t::string:
      return "string";
    case config::Value::value_t::number_integer:
      return "int64";
    case config::Value::value_t::number_unsigned:
      return "uint64";
    case config::Value::value_t::number_float:
      return "float64";
    case config::Value::value_t::array:
      return "[]interface {}";
    case config::Value::value_t::object:
      return "map[string]interface {}";
    default:
      return "<nil>";
  }
}

}  // namespace

std::string powerEventKey(std::string_view event, std::string_view setting) {
  return fmt::format("power_events.{}.{}", event, setting);
}

std::optional<bool> parsePowerEventBool(const logging::Logger& logger, const std::string& key,
                                        const config::Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    const auto text = value.get<std::string>();
    if (auto parsed = base::GoParseBool(base::TrimSpace(text))) return *parsed;
    logger.Warn("power event setting defaulted", "reason",
                "configured value is not a valid boolean", "action",
                "correct the power event configuration", "key", key, "value", text);
    return std::nullopt;
  }
  logger.Warn("power event setting defaulted", "reason", "configured value has an invalid type",
              "action", "correct the power event configuration", "key", key, "value_type",
              valueTypeName(value));
  return std::nullopt;
}

bool boolPowerEventConfig(const logging::Logger& logger, std::string_view event,
                          std::string_view setting, bool fallback) {
  const std::string key = powerEventKey(event, setting);
  auto value = config::Get(key);
  if (!value) return fallback;
  return parsePowerEventBool(logger, key, *value).value_or(fallback);
}

std::vector<std::string> getKeepRunningPlugins(const logging::Logger& logger,
                                               std::string_view event) {
  auto value = config::Get(powerEventKey(event, "keep_running_plugins"));
  if (!value) {
    logger.Debug("no keep_running_plugins config found", "event_type", event);
    return {};
  }
  std::vector<std::string> plugins;
  if (value->is_array()) {
    for (const auto& element : *value) {
      if (element.is_string()) plugins.push_back(element.get<std::string>());
    }
    return plugins;
  }
  if (value->is_string()) {
    const auto text = value->get<std::string>();
    if (text.empty()) return {};
    std::string_view rest = text;
    for (;;) {
      const auto comma = rest.find(',');
      plugins.emplace_back(base::TrimSpace(rest.substr(0, comma)));
      if (comma == std::string_view::npos) return plugins;
      rest.remove_prefix(comma + 1);
    }
  }
  logger.Warn("power event plugin exclusions defaulted", "reason",
              "keep-running plugin configuration has an invalid type", "action",
              "correct the keep-running plugin configuration", "event_type", event, "value_type",
              valueTypeName(*value));
  return {};
}

}  // namespace belmoric::power_events_controller
