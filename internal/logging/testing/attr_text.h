#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logging/handler.h"

namespace belmoric::logging::testing {

// The text of the record's last attribute named `key` (top level only), as the text output
// writes a value but never quoted: a string as it is, an error's message, numbers, durations
// ("1.5s") and times as the agent writes them, "<nil>" for an absent error, values computed on
// demand resolved first. Nothing when the record has no such attribute; a group gives "<group>".
std::optional<std::string> AttrText(const Record& record, std::string_view key);

// Every top-level attribute of the record as "key=text", in order, the text as AttrText gives it.
std::vector<std::string> AttrTexts(const Record& record);

}  // namespace belmoric::logging::testing
