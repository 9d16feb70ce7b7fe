#pragma once

#if defined(__SANITIZE_THREAD__)
// The sanitizers' hook for a close the program makes without the C library (the runtime's
// linux_syscall_hooks.h, which GCC does not install, names it so).
extern "C" void __sanitizer_syscall_pre_impl_close(long fd);
#endif

namespace belmoric::base {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// Gives `fd` to a library that takes it over and closes it itself, and returns it: the gRPC core
// library, for a socket end it serves or dials over. Nothing else touches the descriptor after
// this call.
//
// ThreadSanitizer keeps a record of each open descriptor, and the core library's calls are left
// out of its view (scripts/tsan.supp), its close among them. Without a word, the record would
// outlive the close, and the next descriptor to get the same number (a socket pair, a /proc file,
// on any thread) would look like a second, unsynchronised creation of the first. So the
// sanitizer is told here that the descriptor is closed, which, as far as the program's own code
// goes, it is; the descriptor itself stays open. Outside ThreadSanitizer builds it does nothing.
inline int HandOverFd(int fd) {
#if defined(__SANITIZE_THREAD__)
  __sanitizer_syscall_pre_impl_close(fd);
#endif
  return fd;
}

}  // namespace belmoric::base
