#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::base {

// Standard base64 with padding, as JSON byte fields carry it.
std::string EncodeBase64(std::string_view bytes);
// Refuses anything but whole padded groups of the standard alphabet; line breaks ("\r", "\n")
// may stand anywhere and are skipped, as in wrapped base64 text. Errors name the offending byte's
// offset in `text`.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace belmoric::base
