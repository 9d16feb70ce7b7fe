#pragma once

#include "internal/base/error.h"

namespace belmoric::plugin_runtime {

// The failure of decoding bytes that are not a valid message of the expected type.
inline base::Error invalidWireFormat() {
  return base::Error("proto: cannot parse invalid wire-format data");
}

}  // namespace belmoric::plugin_runtime
