#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace belmoric::bus::saferecv {

// The text of an exception caught where a task must survive it: what() of a standard exception,
// a thrown string itself, else a fixed text.
std::string PanicText(const std::exception_ptr& panic);

// The calling thread's stack as text, cut to `max_bytes`.
std::string StackTrace(std::size_t max_bytes = 4096);

}  // namespace belmoric::bus::saferecv
