#pragma once

#include <string>
#include <string_view>

namespace belmoric::base {

// The double-quoted form of a text with Go's escapes ("%q"): \" and \\, the short escapes \a \b
// \f \n \r \t \v, other controls and bytes that are not UTF-8 as \xhh, unprintable characters
// as \uhhhh or \Uhhhhhhhh; printable characters, non-ASCII included, stay as they are.
std::string GoQuote(std::string_view text);
void AppendGoQuote(std::string& out, std::string_view text);

}  // namespace belmoric::base
