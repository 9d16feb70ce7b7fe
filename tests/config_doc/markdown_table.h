#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace belmoric::tests::config_doc {

// The body rows of the first table after the heading line `heading` in a Markdown text, each a
// list of its cells with blanks trimmed; the header row and the rule beneath it are left out.
// Empty when the heading or its table is missing.
std::vector<std::vector<std::string>> TableAfter(std::string_view markdown,
                                                 std::string_view heading);

// The text between the backticks of a cell written as `...`; nothing for any other cell.
std::string CodeSpan(std::string_view cell);

}  // namespace belmoric::tests::config_doc
