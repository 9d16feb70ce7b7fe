/*
 * Decodes a JSON text, encodes it again in one canonical form and hashes those bytes, so that the
 * digest depends on the content and not on its spelling.
 */
#include "plugin-sdk/sdk/configsync/compute_hash.h"

#include <openssl/sha.h>

#include "internal/base/gojson.h"

namespace belmoric::configsync {

base::Result<std::string> ComputeHash(std::string_view document) {
  auto parsed = base::gojson::Decode(document);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "config document is not valid JSON"));
  auto canonical = base::gojson::Encode(*parsed);
  if (!canonical) {
    return base::Fail(base::Wrap(canonical.error(), "config document cannot be canonicalized"));
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(canonical->data()), canonical->size(), digest);
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    // The high half goes first, so the byte 0xA3 gives "a3" and the 32 digest bytes give 64
    // digits.
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 0xF];
  }
  return hex;
}

}  // namespace belmoric::configsync
