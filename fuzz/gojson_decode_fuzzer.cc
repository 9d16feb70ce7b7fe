#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/base/gojson.h"
#include "internal/base/utf8.h"

using namespace belmoric::base;

namespace {

bool ValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune decoded = DecodeRune(text);
    if (decoded.rune == kRuneError && decoded.width == 1) return false;
    text.remove_prefix(decoded.width);
  }
  return true;
}

// Documents on which a strict general-purpose parser must agree with Go's rules: Go replaces
// invalid UTF-8 and lone surrogate escapes where others refuse them, and refuses a byte-order
// mark that others skip. The other parser also takes a NUL byte for the end of the input.
bool Comparable(std::string_view document) {
  return ValidUtf8(document) && !document.starts_with("\xef\xbb\xbf") &&
         document.find('\0') == std::string_view::npos &&
         document.find("\\ud") == std::string_view::npos &&
         document.find("\\uD") == std::string_view::npos;
}

// Every number as the double Go reads it into.
nlohmann::json AsDoubles(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_structured()) return value;
  nlohmann::json out = value.is_array() ? nlohmann::json::array() : nlohmann::json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.is_array()) {
      out.push_back(AsDoubles(*it));
    } else {
      out[it.key()] = AsDoubles(*it);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  auto decoded = gojson::Decode(document);
  if (Comparable(document)) {
    const auto other = nlohmann::json::parse(document, nullptr, /*allow_exceptions=*/false);
    if (!decoded) {
      // Go refuses numbers beyond the range of a double, which the other parser reads.
      const bool range = decoded.error().Message().starts_with("json: cannot unmarshal number");
      FUZZ_CHECK(other.is_discarded() || range, "refused a document another parser reads");
    } else {
      FUZZ_CHECK(!other.is_discarded(), "read a document another parser refuses");
      FUZZ_CHECK(*decoded == AsDoubles(other), "read a document differently from another parser");
    }
  }
  if (!decoded) return 0;
  // The decoder yields only values the encoder can write (no NaN, no infinities), and the
  // canonical form is a fixed point: decoding and encoding it again changes nothing.
  auto canonical = gojson::Encode(*decoded);
  FUZZ_CHECK(canonical.has_value(), "a decoded value cannot be encoded");
  auto again = gojson::Canonical(*canonical);
  FUZZ_CHECK(again.has_value(), "the canonical form does not decode");
  FUZZ_CHECK(*again == *canonical, "the canonical form is not stable");
  return 0;
}
