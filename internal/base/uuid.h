#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::base {

// A random (version 4) UUID in its 36-character lower-case text form.
std::string NewRandomUUID();

// Accepts only the 36-character text form, hex digits of either case with hyphens at 8, 13, 18
// and 23; fails with "invalid UUID length: <n>" or "invalid UUID format".
Result<> CheckUUID(std::string_view text);

}  // namespace belmoric::base
