#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace belmoric::lifecyclepolicy {

// How long a busy workload of one class may hold off an upgrade (DeferralCap; zero or less means
// no cap to the plugin manager) and how long a stop waits for it to finish (StopGrace).
struct ClassPolicy {
  std::chrono::nanoseconds DeferralCap{0};
  std::chrono::nanoseconds StopGrace{0};

  bool operator==(const ClassPolicy&) const = default;
};

// The class whose policy, and whose override keys, an unknown class falls back to.
inline constexpr std::string_view kFallbackClass = "job";

// One configuration key as the store answers it: the value, or nothing when the key is not found.
using SettingLookup = std::function<std::optional<nlohmann::json>(std::string_view key)>;

// The built-in table, keyed by exact class name; a fresh copy on every call.
std::map<std::string, ClassPolicy, std::less<>> Defaults();

// The effective policy of `class_name`: the built-in one (that of "job" for a class the table does
// not know) with the class's override keys applied as the process-wide settings store holds them
// now. Never fails.
ClassPolicy For(std::string_view class_name);

// For, reading the override keys through `lookup` instead of the settings store.
ClassPolicy For(std::string_view class_name, const SettingLookup& lookup);

// An override key read as whole seconds; nothing when the key is missing or its value is neither
// an integer nor a floating-point number (text included), or is NaN. Fractions are truncated
// toward zero; values beyond the nanosecond range saturate.
std::optional<std::chrono::nanoseconds> configSeconds(const SettingLookup& lookup,
                                                      std::string_view key);

}  // namespace belmoric::lifecyclepolicy
