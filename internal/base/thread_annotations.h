#pragma once

// Annotations for clang's thread-safety analysis (-Wthread-safety): which lock guards a field,
// which lock a function needs held or must not hold. They expand to nothing under other
// compilers. The lock types that carry them are in internal/base/mutex.h.
//
// The names carry the project's prefix: gRPC's headers bring in a header of Abseil that defines
// the bare names (GUARDED_BY, ACQUIRED_AFTER, ...) unconditionally, and a second definition of
// those would clash.

#if defined(__clang__)
#define BELMORIC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BELMORIC_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks, named `x` in the analysis's messages.
#define BELMORIC_CAPABILITY(x) BELMORIC_THREAD_ANNOTATION(capability(x))
// On a class: an object that holds a lock for its own lifetime (a scoped lock).
#define BELMORIC_SCOPED_CAPABILITY BELMORIC_THREAD_ANNOTATION(scoped_lockable)

// On a field: read only with lock `x` held (shared or exclusive), written only with it held
// exclusively.
#define BELMORIC_GUARDED_BY(x) BELMORIC_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points to is guarded by `x` (the pointer itself is not).
#define BELMORIC_PT_GUARDED_BY(x) BELMORIC_THREAD_ANNOTATION(pt_guarded_by(x))

// On a lock: the order in which it is taken with the locks named.
#define BELMORIC_ACQUIRED_BEFORE(...) BELMORIC_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define BELMORIC_ACQUIRED_AFTER(...) BELMORIC_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: its callers hold the locks named, exclusively or (_SHARED) at least shared.
#define BELMORIC_REQUIRES(...) BELMORIC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define BELMORIC_REQUIRES_SHARED(...) \
  BELMORIC_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// On a function: it takes the locks named (none: the object it is called on) and returns with
// them held, or releases them.
#define BELMORIC_ACQUIRE(...) BELMORIC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define BELMORIC_ACQUIRE_SHARED(...) \
  BELMORIC_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define BELMORIC_RELEASE(...) BELMORIC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define BELMORIC_RELEASE_SHARED(...) \
  BELMORIC_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Releases a lock held either way: the destructor of a scoped lock.
#define BELMORIC_RELEASE_GENERIC(...) \
  BELMORIC_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// Takes the lock when it returns `result` (true for a bool TryLock).
#define BELMORIC_TRY_ACQUIRE(...) BELMORIC_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// On a function: it checks at run time that the calling thread holds lock `x` exclusively, and the
// analysis takes the lock as held from the call on (until it is released under the same name).
#define BELMORIC_ASSERT_CAPABILITY(x) BELMORIC_THREAD_ANNOTATION(assert_capability(x))

// On a function: its callers do not hold the locks named, because it takes them itself.
#define BELMORIC_EXCLUDES(...) BELMORIC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it returns (a reference to) lock `x`.
#define BELMORIC_RETURN_CAPABILITY(x) BELMORIC_THREAD_ANNOTATION(lock_returned(x))

// On a function: its body is not analysed. Every use says why the analysis cannot follow it.
#define BELMORIC_NO_THREAD_SAFETY_ANALYSIS BELMORIC_THREAD_ANNOTATION(no_thread_safety_analysis)
