/*
 * Formats a random UUID from libuuid; the 37-byte buffer holds the 36 characters and the
 * terminating NUL.
 */
#include "internal/modules/streams_controller/stream_id.h"

#include <uuid/uuid.h>

namespace belmoric::streams_controller {

std::string NewRandomUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace belmoric::streams_controller
