#pragma once

#include "internal/base/result.h"

namespace belmoric::sdkproto {

// Registers the SDK's schemas in the generated descriptor pool: inventory sync, then
// configuration sync (which imports it), the table store and shipping. Each is reached through
// one of its own types, so that a static link keeps the files that nothing else in the program
// uses. Also makes the shipping code's zstd decoder, kept for the life of the process. Call once
// from main, before any module starts; a later call does nothing more.
base::Result<> RegisterSchemas();

// Whether the shipping decoder has been made.
bool ShippingDecoderReady();

}  // namespace belmoric::sdkproto
