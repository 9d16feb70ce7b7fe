/*
 * Maps the behavior words to enum values and back, so that each word written here parses to the
 * same value again.
 */
#include "internal/modules/plugin_manager/upgrade_behavior.h"

namespace belmoric::plugin_manager {

std::optional<UpgradeBehavior> ParseUpgradeBehavior(std::string_view text) {
  if (text == "upgrade") return UpgradeBehavior::kUpgrade;
  if (text == "missed") return UpgradeBehavior::kMissed;
  if (text == "skip") return UpgradeBehavior::kSkip;
  return std::nullopt;
}

std::string_view String(UpgradeBehavior behavior) {
  switch (behavior) {
    case UpgradeBehavior::kUpgrade:
      return "upgrade";
    case UpgradeBehavior::kMissed:
      return "missed";
    case UpgradeBehavior::kSkip:
      return "skip";
  }
  // Reached only by a value outside the enumerators, such as one from a cast.
  return "upgrade";
}

}  // namespace belmoric::plugin_manager
