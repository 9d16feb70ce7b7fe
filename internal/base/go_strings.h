#pragma once

#include <string_view>

namespace belmoric::base {

// Removes leading and trailing white space, Unicode spaces included (Go's strings.TrimSpace), as
// values typed by hand may carry a non-breaking space copied from a document.
std::string_view TrimSpace(std::string_view text);

}  // namespace belmoric::base
