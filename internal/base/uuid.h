#pragma once

#include <string>

namespace belmoric::base {

// A random (version 4) UUID in its 36-character lower-case text form.
std::string NewRandomUUID();

}  // namespace belmoric::base
