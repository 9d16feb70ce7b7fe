/*
 * Turns random bytes into text: the source fills a buffer with one byte per wanted character, and
 * each byte picks a letter or digit from a 62-entry alphabet.
 */
#include "internal/plugin_host/random_string.h"

#include <sys/random.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace belmoric::plugin_host {
namespace {

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace

// The kernel's generator: no library state that a task's thread would leave behind at exit.
bool SystemRandomBytes(std::span<unsigned char> out) {
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked, so each pass resumes at `filled`; an empty span
  // skips the loop and succeeds.
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

base::Result<std::string> generateRandomString(std::size_t length, const RandomSource& source) {
  std::vector<unsigned char> bytes(length);
  if (!source(bytes)) {
    return base::Fail(base::Error("cryptographic random source failed"));
  }
  std::string out(length, '\0');
  // Byte 63, for example, leaves 1 and becomes 'b'.
  for (std::size_t i = 0; i < length; ++i)
    out[i] = kAlphabet[bytes[i] % kAlphabet.size()];
  return out;
}

}  // namespace belmoric::plugin_host
