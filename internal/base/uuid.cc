/*
 * Makes UUIDs with libuuid and checks UUID text by length first, then character by character.
 */
#include "internal/base/uuid.h"

#include <uuid/uuid.h>

#include "internal/base/ascii.h"

namespace belmoric::base {

std::string NewRandomUUID() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating zero that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

Result<> CheckUUID(std::string_view text) {
  if (text.size() != 36) return Fail(Errorf("invalid UUID length: {}", text.size()));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // The version and variant digits get no check of their own.
    if (hyphen_place ? text[i] != '-' : !IsAsciiHexDigit(text[i])) {
      return Fail(Error("invalid UUID format"));
    }
  }
  return {};
}

}  // namespace belmoric::base
