#pragma once

#include <optional>
#include <string_view>

namespace belmoric::plugin_manager {

// What a catalog check may change: "upgrade" installs, repairs and upgrades; "missed" installs and
// repairs only; "skip" (start-time only) checks nothing.
enum class UpgradeBehavior { kUpgrade, kMissed, kSkip };

// Case-sensitive; none for any other text.
std::optional<UpgradeBehavior> ParseUpgradeBehavior(std::string_view text);
std::string_view String(UpgradeBehavior behavior);

}  // namespace belmoric::plugin_manager
