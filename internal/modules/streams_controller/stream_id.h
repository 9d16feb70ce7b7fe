#pragma once

#include <string>

namespace belmoric::streams_controller {

// A random (version 4) UUID in its 36-character lower-case text form.
std::string NewRandomUUID();

}  // namespace belmoric::streams_controller
