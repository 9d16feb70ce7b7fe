#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::configsync {

// The content hash of a JSON document: SHA-256 of its canonical re-encoding (sorted members, no
// white space, shortest numbers), as 64 lower-case hexadecimal digits. Documents that differ only
// in spelling hash alike, so a publisher and an owner agree on "same content" without agreeing on
// formatting.
base::Result<std::string> ComputeHash(std::string_view document);

}  // namespace belmoric::configsync
