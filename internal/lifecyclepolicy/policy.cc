#include "internal/lifecyclepolicy/policy.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "internal/base/saturating_duration.h"
#include "internal/config/config.h"

namespace belmoric::lifecyclepolicy {

namespace {

using std::chrono::seconds;

std::string OverrideKey(std::string_view class_name, std::string_view setting) {
  return fmt::format("plugin_lifecycle.{}.{}", class_name, setting);
}

}  // namespace

std::map<std::string, ClassPolicy, std::less<>> Defaults() {
  return {
      {"interactive-session", {.DeferralCap = seconds(0), .StopGrace = seconds(60)}},
      {"job", {.DeferralCap = seconds(900), .StopGrace = seconds(60)}},
      {"critical-job", {.DeferralCap = seconds(14400), .StopGrace = seconds(60)}},
  };
}

std::optional<std::chrono::nanoseconds> configSeconds(const SettingLookup& lookup,
                                                      std::string_view key) {
  const std::optional<nlohmann::json> value = lookup(key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::SaturatingSeconds(std::numeric_limits<int64_t>::max());
    }
    return base::SaturatingSeconds(static_cast<int64_t>(n));
  }
  if (value->is_number_integer()) return base::SaturatingSeconds(value->get<int64_t>());
  if (value->is_number_float()) {
    const double whole_seconds = std::trunc(value->get<double>());
    if (std::isnan(whole_seconds)) return std::nullopt;
    return base::SaturatingNanoseconds(whole_seconds * 1e9);
  }
  return std::nullopt;
}

ClassPolicy For(std::string_view class_name) {
  return For(class_name, [](std::string_view key) { return config::Get(key); });
}

ClassPolicy For(std::string_view class_name, const SettingLookup& lookup) {
  const auto table = Defaults();
  auto known = table.find(class_name);
  if (known == table.end()) {
    class_name = kFallbackClass;
    known = table.find(class_name);
  }
  ClassPolicy policy = known->second;
  if (auto cap = configSeconds(lookup, OverrideKey(class_name, "deferral_cap_seconds"))) {
    policy.DeferralCap = *cap;
  }
  if (auto grace = configSeconds(lookup, OverrideKey(class_name, "stop_grace_seconds"))) {
    if (grace->count() > 0) policy.StopGrace = *grace;
  }
  return policy;
}

}  // namespace belmoric::lifecyclepolicy
