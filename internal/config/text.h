#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace belmoric::config {

// Keys are compared case-insensitively by lower-casing their ASCII letters.
std::string ToLower(std::string_view text);

// The first character of a non-empty text as a quoted character literal ('x', '\'', '\t'); a
// byte that starts no valid UTF-8 sequence shows as U+FFFD.
std::string QuoteFirstRune(std::string_view text);

// Splits at every occurrence of `sep`; an empty text gives one empty part.
std::vector<std::string_view> SplitAll(std::string_view text, char sep);

}  // namespace belmoric::config
