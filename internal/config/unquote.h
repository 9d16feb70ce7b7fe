#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/config/key_store.h"

namespace belmoric::config {

// The content of `text` when the whole of it is one quoted literal: "..." with backslash
// escapes, `...` raw, or '...' holding exactly one character or escape. Nothing otherwise.
std::optional<std::string> UnquoteLiteral(std::string_view text);

// Replaces every text value of the section, nested sections included, by its unquoted content
// where it is a quoted literal. Lists are left as they are.
void stripQuotesFromMap(Value& section);

}  // namespace belmoric::config
