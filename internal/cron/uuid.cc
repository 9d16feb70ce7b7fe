/*
 * Makes job identifiers from libuuid's random UUIDs.
 */
#include "internal/cron/uuid.h"

#include <uuid/uuid.h>

namespace belmoric::cron {

std::string NewJobId() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace belmoric::cron
