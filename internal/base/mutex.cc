#include "internal/base/mutex.h"

#ifndef NDEBUG

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace belmoric::base::mutex_internal {
namespace {

// More than any path of the program holds at once; a plain array, so that the locks taken while
// the process exits, after the thread's own objects are gone, still find it.
constexpr std::size_t kMaxHeldMutexes = 64;
thread_local const Mutex* held_mutexes[kMaxHeldMutexes];
thread_local std::size_t held_mutex_count = 0;

}  // namespace

void NoteLocked(const Mutex* mu) {
  if (held_mutex_count == kMaxHeldMutexes) {
    std::fprintf(stderr, "base::Mutex: a thread holds more than %zu mutexes at once\n",
                 kMaxHeldMutexes);
    std::abort();
  }
  held_mutexes[held_mutex_count++] = mu;
}

void NoteUnlocked(const Mutex* mu) {
  // Mostly the one taken last.
  for (std::size_t i = held_mutex_count; i-- > 0;) {
    if (held_mutexes[i] == mu) {
      held_mutexes[i] = held_mutexes[--held_mutex_count];
      return;
    }
  }
}

bool HeldByThisThread(const Mutex* mu) {
  for (std::size_t i = 0; i < held_mutex_count; ++i) {
    if (held_mutexes[i] == mu) return true;
  }
  return false;
}

void DieNotHeld(const Mutex* mu) {
  std::fprintf(stderr, "base::Mutex %p: AssertHeld on a thread that does not hold it\n",
               static_cast<const void*>(mu));
  std::abort();
}

}  // namespace belmoric::base::mutex_internal

#endif
