/*
 * Turns random bytes into text of letters and digits: the given source fills one byte per
 * character, and a source that reports failure yields an error instead of a string.
 */
#include "internal/grpc/random_string.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <string_view>
#include <vector>

namespace belmoric::grpc_server {
namespace {

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace

bool SystemRandomBytes(std::span<unsigned char> out) {
  // RAND_bytes takes an int length, so a larger span is refused before the cast could change its
  // value.
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return false;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return true;
  ERR_clear_error();
  return false;
}

base::Result<std::string> generateRandomString(std::size_t length, const RandomSource& source) {
  std::vector<unsigned char> bytes(length);
  if (!source(bytes)) {
    return base::Fail(base::Error("cryptographic random source failed"));
  }
  std::string out(length, '\0');
  // The alphabet has 62 characters, so a byte of 200 gives 200 % 62 = 14, the letter 'o'.
  for (std::size_t i = 0; i < length; ++i)
    out[i] = kAlphabet[bytes[i] % kAlphabet.size()];
  return out;
}

}  // namespace belmoric::grpc_server
