#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace belmoric::base::testing {

// A user id that is neither the process's nor root's, for a test that, as root, gives a file to
// another user: chown takes any id, so no such user need exist on the machine.
inline uid_t OtherUserId() {
  return ::geteuid() == 4242 ? 4243 : 4242;
}

}  // namespace belmoric::base::testing
