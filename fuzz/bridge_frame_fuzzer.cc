#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/plugin_host/bridge_frame.h"

using namespace belmoric::plugin_host;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto frame = decodeBridgeFrame(bytes);
  // The input as a payload always survives a round trip.
  const std::string encoded = encodeBridgeData(bytes);
  auto wrapped = decodeBridgeFrame(encoded);
  FUZZ_CHECK(wrapped && wrapped->kind == BridgeFrameKind::kData && wrapped->payload == bytes,
             "a data frame does not decode to its payload");
  if (!frame) return 0;
  // A decoded frame encodes back to exactly its bytes: the codec has one spelling per frame.
  const std::string again = frame->kind == BridgeFrameKind::kData ? encodeBridgeData(frame->payload)
                                                                  : encodeBridgeHalfClose();
  FUZZ_CHECK(again == bytes, "a decoded frame encodes to other bytes");
  return 0;
}
