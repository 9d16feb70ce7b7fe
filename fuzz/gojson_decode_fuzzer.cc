#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/base/gojson.h"

using namespace belmoric::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  auto decoded = gojson::Decode(document);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().Message().empty(), "a refusal without a reason");
    return 0;
  }
  // The decoder yields only values the encoder can write (no NaN, no infinities), and the
  // canonical form is a fixed point: decoding and encoding it again changes nothing.
  auto canonical = gojson::Encode(*decoded);
  FUZZ_CHECK(canonical.has_value(), "a decoded value cannot be encoded");
  auto again = gojson::Canonical(*canonical);
  FUZZ_CHECK(again.has_value(), "the canonical form does not decode");
  FUZZ_CHECK(*again == *canonical, "the canonical form is not stable");
  return 0;
}
