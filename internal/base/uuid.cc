#include "internal/base/uuid.h"

#include <uuid/uuid.h>

namespace belmoric::base {

std::string NewRandomUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace belmoric::base
