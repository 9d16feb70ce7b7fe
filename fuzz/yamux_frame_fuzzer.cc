#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_check.h"
#include "internal/yamux/frame.h"

using namespace belmoric::yamux;

// Every 12 bytes of the input are one header, as the session's reader takes them off the wire.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (; size >= kHeaderSize; data += kHeaderSize, size -= kHeaderSize) {
    const std::span<const std::uint8_t, kHeaderSize> bytes(data, kHeaderSize);
    auto header = ParseHeader(bytes);
    const bool known =
        bytes[0] == kVersion && bytes[1] <= static_cast<std::uint8_t>(FrameType::kGoAway);
    FUZZ_CHECK(header.has_value() == known,
               "a header is refused or taken against its version and type");
    if (!header) continue;
    // One spelling per header: what was decoded encodes to exactly the same bytes.
    const auto again = EncodeHeader(*header);
    FUZZ_CHECK(std::equal(again.begin(), again.end(), bytes.begin()),
               "a decoded header encodes to other bytes");
  }
  return 0;
}
