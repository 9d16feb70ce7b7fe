#pragma once

#include <string>
#include <string_view>

namespace belmoric::agent {

// `word` as one word of a POSIX shell command line: unchanged when it consists only of
// characters no shell treats specially, otherwise in single quotes, each single quote inside
// written as '\''. An empty word becomes ''.
std::string shellQuote(std::string_view word);

}  // namespace belmoric::agent
