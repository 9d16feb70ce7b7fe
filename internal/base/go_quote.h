#pragma once

#include <string>
#include <string_view>

namespace belmoric::base {

// The double-quoted form of a text with Go's escapes ("%q"): \" and \\, the short escapes \a \b
// \f \n \r \t \v, other controls and bytes that are not UTF-8 as \xhh, unprintable characters
// as \uhhhh or \Uhhhhhhhh; printable characters, non-ASCII included, stay as they are.
std::string GoQuote(std::string_view text);
void AppendGoQuote(std::string& out, std::string_view text);
// The same with every character outside ASCII written as its escape too (strconv.QuoteToASCII):
// a text that only looks like another ("\u0440lugin_id") cannot be taken for it.
void AppendGoQuoteASCII(std::string& out, std::string_view text);

// Whether `text` holds what GoQuote writes as an escape for not being printable: a control
// character (the tab and line feed among them), a byte that is not UTF-8, an unprintable
// character. The ASCII space is printable.
bool HasUnprintable(std::string_view text);
// `text` unquoted, with only what HasUnprintable finds written as GoQuote's escapes: a text that
// holds a line feed or a terminal's escape sequence stays on one line and inert, and printable
// text (quotes and backslashes included) is unchanged.
void AppendEscapingUnprintable(std::string& out, std::string_view text);

}  // namespace belmoric::base
